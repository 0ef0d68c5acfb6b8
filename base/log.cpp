/*
 * Turns a log call into one JSON line and hands it to a sink. Log() drops calls below the level or
 * without a sink; write() then assembles the line in a local string, bound attributes before the
 * call's own, and passes it on in a single Write(). Copied loggers share their sink, so both sinks
 * here serialise writers with a mutex. With() leaves the existing logger as it is and gives the
 * copy a new attribute list.
 */
#include "base/log.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/chrono.h>

#include "base/text.h"

namespace base {

// The match is exact, so "WARN" or an empty word gives kInfo.
LogLevel ParseLogLevel(std::string_view word) {
  if (word == "debug") return LogLevel::kDebug;
  if (word == "warn" || word == "warning") return LogLevel::kWarn;
  if (word == "error") return LogLevel::kError;
  return LogLevel::kInfo;
}

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "INFO";
}

namespace {

// The FILE is borrowed and must stay open while a logger sharing this sink may still write.
class FileSink : public LogSink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  void Write(std::string_view line) override {
    // Held over all three calls, so another thread's line cannot land between this text and its
    // line end.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fputc('\n', f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

class FunctionSink : public LogSink {
 public:
  explicit FunctionSink(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  void Write(std::string_view line) override {
    // fn runs under this lock, so its calls never overlap; it must not log through this same sink,
    // as mu_ is not recursive.
    std::lock_guard lock(mu_);
    fn_(line);
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> fn_;
};

void appendValue(std::string& out, const LogValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) {  // NaN and infinities are not JSON numbers
            AppendJSONString(out, fmt::format("{}", v));
          } else {
            fmt::format_to(std::back_inserter(out), "{}", v);
          }
        } else {
          // Only int64_t and uint64_t are left here.
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value.v);
}

void appendTime(std::string& out) {
  // Read once, so that the seconds and the milliseconds belong to the same instant.
  const auto now = std::chrono::system_clock::now();
  // Keeps the part within the second: 12007 ms gives 7, printed as 007.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  fmt::format_to(std::back_inserter(out), "{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", secs, ms);
}

}  // namespace

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<LogSink> sink, LogLevel level) : sink_(std::move(sink)), level_(level) {}

Logger Logger::ToStdout(LogLevel level) { return ToFile(stdout, level); }
Logger Logger::ToStderr(LogLevel level) { return ToFile(stderr, level); }
Logger Logger::ToFile(std::FILE* f, LogLevel level) { return Logger(std::make_shared<FileSink>(f), level); }
Logger Logger::ToFunction(std::function<void(std::string_view)> fn, LogLevel level) {
  return Logger(std::make_shared<FunctionSink>(std::move(fn)), level);
}

Logger Logger::With(std::initializer_list<LogAttr> attrs) const { return With(LogAttrs(attrs)); }

Logger Logger::With(const LogAttrs& attrs) const {
  Logger l = *this;
  // A fresh list, since other loggers may share the one bound_ points to. Keys are not merged: one
  // bound twice appears twice in the line.
  auto merged = std::make_shared<LogAttrs>(bound_ ? *bound_ : LogAttrs{});
  merged->insert(merged->end(), attrs.begin(), attrs.end());
  l.bound_ = std::move(merged);
  return l;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (Enabled(level)) write(level, msg, attrs.begin(), attrs.size());
}

void Logger::Log(LogLevel level, std::string_view msg, const LogAttrs& attrs) const {
  if (Enabled(level)) write(level, msg, attrs.data(), attrs.size());
}

// Callers check Enabled() first, which also ensures that sink_ is not null here.
void Logger::write(LogLevel level, std::string_view msg, const LogAttr* attrs, size_t n) const {
  std::string line;
  line.reserve(96 + msg.size());
  line += "{\"time\":\"";
  appendTime(line);
  line += "\",\"level\":\"";
  line += LogLevelName(level);
  line += "\",\"msg\":";
  AppendJSONString(line, msg);
  auto append = [&](const LogAttr& a) {
    line.push_back(',');
    AppendJSONString(line, a.key);
    line.push_back(':');
    appendValue(line, a.value);
  };
  if (bound_) {
    for (const auto& a : *bound_) append(a);
  }
  for (size_t i = 0; i < n; ++i) append(attrs[i]);
  line.push_back('}');
  sink_->Write(line);
}

}  // namespace base
