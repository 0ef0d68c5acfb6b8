// Process identifiers: one incarnation of an actor (namespace, actor id,
// generation), and the resolver that keeps each PID key's route state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"

namespace dunmarrow::actor {

using Time = std::chrono::system_clock::time_point;
using Clock = std::function<Time()>;

struct PID {
  std::string Namespace;
  std::string ActorID;
  uint64_t Generation = 0;

  // "namespace required", "actor_id required", "generation must be >=1".
  base::Status Validate() const;
  // "namespace:actor id"; the generation is not part of it.
  std::string Key() const { return Namespace + ":" + ActorID; }
  // Whether the PID belongs to another node than node_id.
  bool IsRemote(const std::string& node_id) const;
  bool empty() const { return Namespace.empty() && ActorID.empty() && Generation == 0; }

  friend bool operator==(const PID&, const PID&) = default;
};

// Route states ("reachable", "restarting", "stopped").
inline constexpr const char* kRouteReachable = "reachable";
inline constexpr const char* kRouteRestarting = "restarting";
inline constexpr const char* kRouteStopped = "stopped";
// Gateway modes.
inline constexpr const char* kGatewayLocalDirect = "local_direct";
inline constexpr const char* kGatewayMediated = "gateway_mediated";

struct PIDResolverEntry {
  PID pid;  // spelled PID in the records it is printed in
  std::string RouteState;
  uint64_t CurrentGeneration = 0;
  Time UpdatedAt;
};

class PIDResolver {
 public:
  virtual ~PIDResolver() = default;
  virtual std::optional<PID> BumpGeneration(const PID& pid) = 0;
  virtual bool GatewayAvailable() const = 0;
  virtual std::string GatewayMode() const = 0;
  virtual void Register(const PID& pid) = 0;
  virtual void Remove(const PID& pid) = 0;
  virtual std::optional<PIDResolverEntry> Resolve(const PID& pid) const = 0;
  virtual void SetGatewayAvailability(bool up) = 0;
  virtual void SetGatewayMode(std::string mode) = 0;
  virtual void SetState(const PID& pid, std::string state) = 0;
};

class InMemoryPIDResolver final : public PIDResolver {
 public:
  explicit InMemoryPIDResolver(Clock now);

  std::optional<PID> BumpGeneration(const PID& pid) override;
  bool GatewayAvailable() const override;
  std::string GatewayMode() const override;
  void Register(const PID& pid) override;
  void Remove(const PID& pid) override;
  std::optional<PIDResolverEntry> Resolve(const PID& pid) const override;
  void SetGatewayAvailability(bool up) override;
  void SetGatewayMode(std::string mode) override;
  void SetState(const PID& pid, std::string state) override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, PIDResolverEntry> by_key_;
  Clock now_;
  std::string mode_ = kGatewayLocalDirect;
  bool gateway_up_ = true;
};

}  // namespace dunmarrow::actor
