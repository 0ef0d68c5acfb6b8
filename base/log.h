// The JSON line logger: one object per line with "time" (RFC 3339, UTC,
// milliseconds), "level", "msg", then the attributes in the order given.
//
//   base::Logger log = base::Logger::ToStdout(base::LogLevel::kInfo);
//   log.Info("starting amblen-trellan", {{"version", "2.2.0"}, {"port", 1903}});
//   auto app = log.With({{"source", "bundle"}, {"bundle", id}});
//
// A Logger is a cheap handle; copies share the sink. Lines are written whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace base {

enum class LogLevel : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "debug" gives kDebug, "warn" and "warning" kWarn, "error" kError, anything else kInfo.
LogLevel ParseLogLevel(std::string_view word);
std::string_view LogLevelName(LogLevel level);  // "DEBUG", "INFO", "WARN", "ERROR"

struct LogValue {
  std::variant<std::string, int64_t, uint64_t, double, bool> v;
  LogValue(std::string s) : v(std::move(s)) {}
  LogValue(std::string_view s) : v(std::string(s)) {}
  LogValue(const char* s) : v(std::string(s)) {}
  LogValue(const Error& e) : v(e.Text()) {}
  LogValue(bool b) : v(b) {}
  LogValue(double d) : v(d) {}
  LogValue(float d) : v(static_cast<double>(d)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
  LogValue(T i) : v(static_cast<int64_t>(i)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  LogValue(T u) : v(static_cast<uint64_t>(u)) {}
};

struct LogAttr {
  std::string key;
  LogValue value;
};
using LogAttrs = std::vector<LogAttr>;

// Where finished lines go. Write receives one line without its line end.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  Logger(std::shared_ptr<LogSink> sink, LogLevel level);

  static Logger ToStdout(LogLevel level);
  static Logger ToStderr(LogLevel level);
  // Appends to an open FILE; the logger does not close it.
  static Logger ToFile(std::FILE* f, LogLevel level);
  static Logger ToFunction(std::function<void(std::string_view line)> fn, LogLevel level);

  // A logger whose lines carry attrs before the call's own.
  Logger With(std::initializer_list<LogAttr> attrs) const;
  Logger With(const LogAttrs& attrs) const;

  bool Enabled(LogLevel level) const { return sink_ && static_cast<int>(level) >= static_cast<int>(level_); }
  LogLevel Level() const { return level_; }

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Log(LogLevel level, std::string_view msg, const LogAttrs& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kError, msg, attrs); }

 private:
  void write(LogLevel level, std::string_view msg, const LogAttr* attrs, size_t n) const;

  std::shared_ptr<LogSink> sink_;
  LogLevel level_ = LogLevel::kInfo;
  std::shared_ptr<const LogAttrs> bound_;
};

}  // namespace base
