// Host resources: host objects with a close operation that a host function
// hands to a script for the length of one execution. A script sees a frozen
// table of projected fields, a __handle number and the class's methods; the
// engine closes every imported resource once, last imported first, when the
// run ends or the instance closes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lua/core/execution.h"
#include "lua/embed/host_value.h"

namespace lua {

struct ResourceClass {
  std::string name;
  std::map<std::string, Binding> methods;
  std::function<void(const HostValue&)> close;  // optional
  std::function<base::Result<HostMap>(const base::Context&, const HostValue&)> project;
};

class Resource {
 public:
  // `owner` is the only execution that may import it (a host function finds
  // its caller with InvokingExecution()).
  Resource(Execution* owner, std::shared_ptr<const ResourceClass> cls, HostValue payload,
           std::optional<base::Context> context = std::nullopt);

  bool closed() const { return closed_; }
  int64_t token() const { return token_; }
  const HostValue& payload() const { return payload_; }
  // Closes the payload once; later calls do nothing.
  void Dispose();

 private:
  friend base::Result<Value> ImportResource(Execution& ex, const std::shared_ptr<Resource>& r);
  uint64_t owner_ = 0;  // identity of the owning execution's host state
  std::shared_ptr<const ResourceClass> class_;
  HostValue payload_;
  std::optional<base::Context> context_;
  int64_t token_ = 0;
  bool imported_ = false;
  bool projectionFailed_ = false;
  bool closed_ = false;
};

// The script table of a resource in this execution (one per resource).
base::Result<Value> ImportResource(Execution& ex, const std::shared_ptr<Resource>& r);
// The resource whose table t is in this execution, or nullptr.
std::shared_ptr<Resource> ResourceOfTable(Execution& ex, const Table* t);

}  // namespace lua
