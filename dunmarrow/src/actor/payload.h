// Payload: the type-erased value a message carries.
//
// Any copyable value converts to a Payload implicitly; the value is shared,
// not copied, when the Payload is copied (a timer or a broker hands the same
// value to many sends). A handler reads it back with As<T>(), which answers
// nullptr when the payload holds another type:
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
  Payload() = default;

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Payload> && !std::is_same_v<std::decay_t<T>, std::any>)
  Payload(T&& value)  // NOLINT: implicit by design, payloads are written as plain values
      : box_(std::make_shared<Model<std::decay_t<T>>>(std::forward<T>(value))) {}

  bool empty() const { return box_ == nullptr; }
  explicit operator bool() const { return box_ != nullptr; }

  template <class T>
  const T* As() const {
    if (!box_ || box_->type() != typeid(T)) return nullptr;
    return &static_cast<const Model<T>*>(box_.get())->value;
  }
  template <class T>
  bool Is() const { return As<T>() != nullptr; }

  // Empty for an empty payload.
  const std::string& TypeName() const;
  // The key of a type that offers HashKey(), else nullopt.
  std::optional<std::string> HashKey() const { return box_ ? box_->hash_key() : std::nullopt; }
  // The type's own non-empty SchemaVersion(), else "v1".
  std::string SchemaVersion() const;

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual const std::type_info& type() const = 0;
    virtual const std::string& type_name() const = 0;
    virtual std::optional<std::string> hash_key() const = 0;
    virtual std::string schema_version() const = 0;
  };
  template <class T>
  struct Model final : Concept {
    template <class U>
    explicit Model(U&& v) : value(std::forward<U>(v)) {}
    const std::type_info& type() const override { return typeid(T); }
    const std::string& type_name() const override { return TypeNameOf<T>(); }
    std::optional<std::string> hash_key() const override {
      if constexpr (HasHashKey<T>) return std::string(value.HashKey());
      return std::nullopt;
    }
    std::string schema_version() const override {
      if constexpr (HasSchemaVersion<T>) return std::string(value.SchemaVersion());
      return {};
    }
    T value;
  };

  std::shared_ptr<const Concept> box_;
};

}  // namespace dunmarrow::actor
