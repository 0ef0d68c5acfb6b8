// Error values. Every operation that can fail returns std::expected<T, Error>;
// nothing is thrown across a module boundary.
//
// An Error has a text and may wrap a cause: Wrap("outbox init", cause) reads
// "outbox init: <cause text>". Is() answers whether an error is, or wraps, a
// given error value (identity, so sentinels are compared by who made them, not
// by their text). As<T>() finds a typed detail anywhere on the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// A typed payload an error may carry (a status code, a script error kind...).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string text, std::shared_ptr<const ErrorDetail> detail = nullptr);

  // "prefix: cause". The result is (and wraps) cause for Is() and As().
  static Error Wrap(std::string_view prefix, const Error& cause,
                    std::shared_ptr<const ErrorDetail> detail = nullptr);

  // An error with exactly this text that still wraps cause, for texts in
  // which the cause does not come last ("%w: %s"): WrapText(cause.Text() +
  // ": " + name, cause).
  static Error WrapText(std::string text, const Error& cause, std::shared_ptr<const ErrorDetail> detail = nullptr);

  // The whole text, causes included.
  const std::string& Text() const { return node_->text; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }
  const ErrorDetail* Detail() const { return node_->detail.get(); }

  // True when this error or one it wraps is target itself.
  bool Is(const Error& target) const;

  // The first detail of type T on the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* d = dynamic_cast<const T*>(e->Detail())) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected(e); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error::Wrap(prefix, cause));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
