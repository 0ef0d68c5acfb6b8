// Payload: the type-erased value a message carries.
//
// Any copyable value converts to a Payload implicitly; the value is shared,
// not copied, when the Payload is copied (a timer or a broker hands the same
// value to many sends). Small plain values (numbers, empty ticks: trivially
// copyable, up to 16 bytes) are kept in the Payload itself instead. A handler
// reads it back with As<T>(), which answers nullptr when the payload holds
// another type:
//
//   if (const auto* tick = msg.Payload.As<CronTickMessage>()) { ... }
//
// TypeName() is the demangled C++ type name ("dunmarrow::actor::PID"), the
// spelling type routing registers and matches. A type may offer
//   std::string HashKey() const;        // consistent-hash routing key
//   std::string SchemaVersion() const;  // type-routing version, "v1" when empty
// and the Payload picks them up when it is built.
#pragma once

#include <any>
#include <concepts>
#include <cstring>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace dunmarrow::actor {

// The demangled name of a type; computed once per type.
std::string DemangledTypeName(const std::type_info& t);

template <class T>
const std::string& TypeNameOf() {
  static const std::string name = DemangledTypeName(typeid(T));
  return name;
}

template <class T>
concept HasHashKey = requires(const T& t) {
  { t.HashKey() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasSchemaVersion = requires(const T& t) {
  { t.SchemaVersion() } -> std::convertible_to<std::string>;
};

class Payload {
 public:
  Payload() noexcept {}

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Payload> && !std::is_same_v<std::decay_t<T>, std::any>)
  Payload(T&& value)  // NOLINT: implicit by design, payloads are written as plain values
      : ops_(&kOps<std::decay_t<T>>) {
    using V = std::decay_t<T>;
    if constexpr (kInline<V>) {
      ::new (static_cast<void*>(small_)) V(std::forward<T>(value));
    } else {
      ::new (&box_) std::shared_ptr<const void>(std::make_shared<const V>(std::forward<T>(value)));
    }
  }

  Payload(const Payload& o) : ops_(o.ops_) { CopyFrom(o); }
  Payload(Payload&& o) noexcept : ops_(o.ops_) { MoveFrom(o); }
  Payload& operator=(const Payload& o) {
    if (this != &o) {
      Reset();
      ops_ = o.ops_;
      CopyFrom(o);
    }
    return *this;
  }
  Payload& operator=(Payload&& o) noexcept {
    if (this != &o) {
      Reset();
      ops_ = o.ops_;
      MoveFrom(o);
    }
    return *this;
  }
  ~Payload() { Reset(); }

  bool empty() const { return ops_ == nullptr; }
  explicit operator bool() const { return ops_ != nullptr; }

  template <class T>
  const T* As() const {
    if (!ops_ || *ops_->type != typeid(T)) return nullptr;
    return static_cast<const T*>(Value());
  }
  template <class T>
  bool Is() const { return As<T>() != nullptr; }

  // Empty for an empty payload.
  const std::string& TypeName() const;
  // The key of a type that offers HashKey(), else nullopt.
  std::optional<std::string> HashKey() const { return ops_ ? ops_->hash_key(Value()) : std::nullopt; }
  // The type's own non-empty SchemaVersion(), else "v1".
  std::string SchemaVersion() const;

 private:
  // What a payload knows of its value's type; one constant per type.
  struct Ops {
    const std::type_info* type;
    const std::string& (*type_name)();
    std::optional<std::string> (*hash_key)(const void*);
    std::string (*schema_version)(const void*);
    bool in_place;
  };
  // Small plain values (numbers, ticks, ids) live in the payload itself:
  // a message of one then costs no allocation, and as the value cannot
  // change, a copy of it serves exactly as a shared one would.
  template <class V>
  static constexpr bool kInline = std::is_trivially_copyable_v<V> && sizeof(V) <= 16 &&
                                  alignof(V) <= alignof(std::shared_ptr<const void>);
  template <class V>
  static constexpr Ops kOps = {
      &typeid(V),
      &TypeNameOf<V>,
      [](const void* v) -> std::optional<std::string> {
        if constexpr (HasHashKey<V>) return std::string(static_cast<const V*>(v)->HashKey());
        return std::nullopt;
      },
      [](const void* v) -> std::string {
        if constexpr (HasSchemaVersion<V>) return std::string(static_cast<const V*>(v)->SchemaVersion());
        return {};
      },
      kInline<V>,
  };

  const void* Value() const { return ops_->in_place ? static_cast<const void*>(small_) : box_.get(); }
  void CopyFrom(const Payload& o) {
    if (!ops_) return;
    if (ops_->in_place) {
      std::memcpy(small_, o.small_, sizeof(small_));
    } else {
      ::new (&box_) std::shared_ptr<const void>(o.box_);
    }
  }
  void MoveFrom(Payload& o) noexcept {
    if (!ops_) return;
    if (ops_->in_place) {
      std::memcpy(small_, o.small_, sizeof(small_));
    } else {
      ::new (&box_) std::shared_ptr<const void>(std::move(o.box_));
      o.box_.~shared_ptr();
    }
    o.ops_ = nullptr;
  }
  void Reset() noexcept {
    if (ops_ && !ops_->in_place) box_.~shared_ptr();
    ops_ = nullptr;
  }

  const Ops* ops_ = nullptr;
  // The value itself (in_place) or the shared box that holds it; neither
  // while empty.
  union {
    std::shared_ptr<const void> box_;
    alignas(std::shared_ptr<const void>) unsigned char small_[16];
  };
};

}  // namespace dunmarrow::actor
