/*
 * Provides the http, log and io functions that scripts call, and gives the host the same path
 * check and HTTP exchange. Everything rests on one State, filled by the constructor and read-only
 * afterwards; the bindings share its ownership, so they stay usable after the Dispatcher is gone.
 * Each io function passes its path through the policy and works on the cleaned path that comes
 * back. Ordinary failures return to the script as values, usually with a text, while a few, such
 * as the end of the run, are raised.
 */
#include "internal/scripting/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "internal/httpclient/client.h"
#include "internal/scripting/normalize.h"
#include "lua/core/script_error.h"
#include "lua/embed/adapters.h"
#include "lua/embed/service_codecs.h"

namespace scripting {

struct Dispatcher::State {
  base::Logger logger;
  std::shared_ptr<const pathpolicy::PolicyResolver> policy;
  httpclient::Client http{httpclient::Options{}};  // 30 s per request, at most 10 redirects
};

namespace {

// Applies when the options hold no timeout, or one that is neither an integer nor a float.
constexpr std::chrono::seconds kDefaultHTTPTimeout{30};

// A script error without a position: its text reads "<kind> at 0:0: <message>".
base::Error Unplaced(std::string_view kind, std::string message) {
  lua::ScriptError se;
  se.Kind = std::string(kind);
  se.Message = std::move(message);
  se.Position = lua::Position{0, 0, 0};
  return se.ToError();
}

std::string Upper(std::string s) {
  // Taken as unsigned char because toupper is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

lua::Binding LogBinding(std::shared_ptr<const Dispatcher::State> state, std::string name, base::LogLevel level) {
  return lua::FunctionWith<std::string, std::monostate>(
      std::move(name), lua::Scalar<std::string>(), lua::Nil(),
      [state, level](const base::Context&, std::string message) -> base::Result<std::monostate> {
        // The source field tells lines written by scripts from the host's own.
        state->logger.Log(level, message, {{"source", "lua"}});
        return std::monostate{};
      });
}

}  // namespace

Dispatcher::Dispatcher(std::optional<base::Logger> logger, std::shared_ptr<const pathpolicy::PolicyResolver> policy) {
  // Filled while still mutable, then stored as const, so the bindings can share it between runs
  // without a lock of their own.
  auto state = std::make_shared<State>();
  // Without a logger, lines go to stderr from the info level up, so log.debug leaves no output.
  state->logger = logger ? *logger : base::Logger::ToStderr(base::LogLevel::kInfo);
  state->policy = std::move(policy);
  state_ = std::move(state);
}

Dispatcher::~Dispatcher() = default;

const base::Logger& Dispatcher::logger() const { return state_->logger; }

base::Result<std::string> Dispatcher::ValidatePath(std::string_view path) const {
  return pathpolicy::CheckPath(path, state_->policy.get());
}

namespace {

// The exchange behind http.request, with the first value of each response
// header kept.
base::Result<lua::HttpResponse> DoRequest(const Dispatcher::State& state, const base::Context& ctx,
                                          std::string_view url, const lua::HostMap& options) {
  httpclient::Request req;
  req.url = std::string(url);
  req.method = "GET";
  // A method that is not a string is ignored and GET stays. A given one is upper-cased, so "post"
  // is sent as POST.
  if (auto it = options.find("method"); it != options.end() && it->second.IsString()) {
    req.method = Upper(it->second.AsString());
  }
  if (auto it = options.find("body"); it != options.end() && it->second.IsString()) req.body = it->second.AsString();

  std::chrono::nanoseconds limit = kDefaultHTTPTimeout;
  if (auto it = options.find("timeout"); it != options.end()) {
    if (it->second.IsInteger()) {
      // An int64 count of nanoseconds reaches only about 9.2e9 s, so the cap of 1e9 s, or 1e18 ns,
      // still fits. Negative values are raised to -1 s, which also avoids overflow and is still
      // refused below: 10 gives 10 s, -500 gives -1 s.
      const int64_t s = it->second.AsInteger();
      // Far beyond the client's own 30 s: clamp rather than overflow.
      limit = s > 1'000'000'000 ? std::chrono::nanoseconds(std::chrono::seconds(1'000'000'000))
                                : std::chrono::nanoseconds(std::chrono::seconds(std::max<int64_t>(s, -1)));
    } else if (it->second.IsFloat()) {
      // Fractions of a second count: 0.25 becomes 250,000,000 ns. A positive value under one
      // nanosecond is cut to 0 and refused below like a negative one.
      const double ns = it->second.AsFloat() * 1e9;
      // Tested first, because clamp would let NaN through and converting it to an integer is
      // undefined. Zero makes the check below refuse it.
      if (std::isnan(ns)) {
        limit = std::chrono::nanoseconds(0);
      } else {
        // Infinity ends up at 1e18 ns, and large negative values at -1 ns, so the conversion stays
        // in range.
        limit = std::chrono::nanoseconds(static_cast<int64_t>(std::clamp(ns, -1.0, 1e18)));
      }
    }
  }
  if (limit.count() <= 0) return std::unexpected(Unplaced(lua::kind::InvalidArgument, "HTTP timeout must be positive"));

  if (auto it = options.find("headers"); it != options.end() && it->second.IsMap()) {
    for (const auto& [name, value] : it->second.AsMap()) {
      // A header whose value is not a string is left out, without failing the request.
      if (!value.IsString()) continue;
      std::string canonical = httpclient::CanonicalHeaderKey(name);
      // Names that share a canonical form replace one another, so the request carries each header
      // once, with the value that comes last in the map's order.
      std::erase_if(req.headers, [&](const auto& h) { return h.first == canonical; });
      req.headers.emplace_back(std::move(canonical), value.AsString());
    }
  }

  // Derived from the run's context, so the request ends with the run or at the limit, whichever
  // comes first. A larger limit does not extend the client's own 30 s.
  auto [child, cancel] = base::WithTimeout(ctx, limit);
  // Releases the timeout on every way out of the function, including the early error returns
  // below.
  struct CancelOnReturn {
    std::function<void()>& cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};
  auto resp = state.http.Do(child, req, kMaxIOBytes);
  if (!resp) {
    // Sorts failures by kind: a request that could not be formed is the script's own mistake,
    // sending trouble and an oversized body are host errors, and a read error is passed on
    // unchanged.
    switch (httpclient::FailureOf(resp.error())) {
      case httpclient::Failure::kInvalidRequest:
        return std::unexpected(Unplaced(lua::kind::InvalidArgument, resp.error().Text()));
      case httpclient::Failure::kRead: return std::unexpected(resp.error());
      case httpclient::Failure::kBodyTooLarge:
      case httpclient::Failure::kSend: return std::unexpected(Unplaced(lua::kind::HostError, resp.error().Text()));
    }
  }
  lua::HttpResponse out;
  out.StatusCode = resp->status;
  out.Body = std::move(resp->body);
  for (auto& [name, value] : resp->headers) out.Headers.emplace(name, std::move(value));  // keeps the first value
  return out;
}

}  // namespace

base::Result<lua::HostMap> Dispatcher::HttpRequest(const base::Context& ctx, std::string_view url,
                                                   const lua::HostMap& options) const {
  auto resp = DoRequest(*state_, ctx, url, options);
  if (!resp) return std::unexpected(resp.error());
  lua::HostMap headers;
  for (auto& [name, value] : resp->Headers) headers.emplace(name, std::move(value));
  lua::HostMap out;
  out.emplace("body", lua::HostValue(std::move(resp->Body)));
  out.emplace("headers", lua::HostValue(std::move(headers)));
  out.emplace("statusCode", lua::HostValue(resp->StatusCode));
  return out;
}

std::vector<lua::Binding> Dispatcher::Bindings() const {
  // The lambdas below capture this copy and not the Dispatcher itself, which is why they don't
  // depend on its lifetime.
  std::shared_ptr<const State> state = state_;
  const auto text = lua::Scalar<std::string>();
  const auto maybe_text = lua::Optional(lua::Scalar<std::string>());
  const auto flag = lua::Scalar<bool>();
  // The policy is read at the moment of each call.
  auto check = [state](const std::string& path) { return pathpolicy::CheckPath(path, state->policy.get()); };
  using MaybeText = std::optional<std::string>;
  using FlagAndText = std::pair<bool, MaybeText>;

  std::vector<lua::Binding> out;
  out.push_back(lua::Function2ResultsWith<std::string, std::optional<lua::HttpOptions>,
                                          std::optional<lua::HttpResponse>, MaybeText>(
      "http.request", text, lua::Optional(lua::HttpOptionsCodec()), lua::Optional(lua::HttpResponseCodec()),
      maybe_text,
      [state](const base::Context& ctx, std::string url, std::optional<lua::HttpOptions> opts)
          -> base::Result<std::pair<std::optional<lua::HttpResponse>, MaybeText>> {
        // Repacked into the map form that DoRequest reads, so both ways in share its defaults and
        // its timeout check. Fields the script left out stay out of the map.
        lua::HostMap options;
        if (opts) {
          if (opts->Method) options.emplace("method", *opts->Method);
          if (opts->Body) options.emplace("body", *opts->Body);
          if (opts->Timeout) options.emplace("timeout", *opts->Timeout);
          if (opts->Headers) {
            lua::HostMap h;
            for (auto& [k, v] : *opts->Headers) h.emplace(k, v);
            options.emplace("headers", std::move(h));
          }
        }
        auto r = DoRequest(*state, ctx, url, options);
        if (!r) {
          // The run's end is raised, not handed to the script.
          if (auto err = ctx.Err()) return std::unexpected(*err);
          // Any other failure, a refused timeout for instance, gives the script nil and the
          // error's text.
          return std::pair{std::optional<lua::HttpResponse>(), MaybeText(r.error().Text())};
        }
        return std::pair{std::optional<lua::HttpResponse>(std::move(*r)), MaybeText()};
      }));
  out.push_back(LogBinding(state, "log.debug", base::LogLevel::kDebug));
  out.push_back(LogBinding(state, "log.info", base::LogLevel::kInfo));
  out.push_back(LogBinding(state, "log.warning", base::LogLevel::kWarn));
  out.push_back(LogBinding(state, "log.error", base::LogLevel::kError));

  out.push_back(lua::FunctionResultsWith<std::string, MaybeText, MaybeText>(
      "io.read", text, maybe_text, maybe_text,
      [check](const base::Context&, std::string path) -> base::Result<std::pair<MaybeText, MaybeText>> {
        auto cleaned = check(path);
        // A refused path looks to the script like a failed read: nil and a text, with no file
        // touched.
        if (!cleaned) return std::pair{MaybeText(), MaybeText(cleaned.error().Text())};
        auto content = ReadFileForIO(*cleaned);
        if (!content) return std::pair{MaybeText(), MaybeText(content.error().Text())};
        return std::pair{MaybeText(std::move(*content)), MaybeText()};
      }));
  out.push_back(lua::Function2ResultsWith<std::string, std::string, bool, MaybeText>(
      "io.write", text, text, flag, maybe_text,
      [check](const base::Context&, std::string path, std::string content) -> base::Result<FlagAndText> {
        auto cleaned = check(path);
        if (!cleaned) return FlagAndText{false, cleaned.error().Text()};
        // The first value tells success from failure, and the text is present only on failure.
        if (auto st = WriteFileForIO(*cleaned, content); !st) return FlagAndText{false, st.error().Text()};
        return FlagAndText{true, std::nullopt};
      }));
  out.push_back(lua::FunctionWith<std::string, bool>(
      "io.exists", text, flag, [check](const base::Context&, std::string path) -> base::Result<bool> {
        auto cleaned = check(path);
        // A refused path gives false without touching the file system, so a script can't tell it
        // from a missing file here; io.read would return the reason.
        return cleaned && FileExistsForIO(*cleaned);
      }));
  out.push_back(lua::FunctionResultsWith<std::string, std::optional<lua::HostValue>, MaybeText>(
      "io.list", text, lua::Optional(lua::Dynamic()), maybe_text,
      [check](const base::Context&, std::string path)
          -> base::Result<std::pair<std::optional<lua::HostValue>, MaybeText>> {
        auto cleaned = check(path);
        if (!cleaned) return std::pair{std::optional<lua::HostValue>(), MaybeText(cleaned.error().Text())};
        auto names = ListDirForIO(*cleaned);
        if (!names) return std::pair{std::optional<lua::HostValue>(), MaybeText(names.error().Text())};
        // Too many names is raised, not returned.
        auto list = NormalizeValue(std::move(*names));
        // This differs from the two failures above: a list that can't be normalised ends the call
        // with an error instead of a nil and a text.
        if (!list) return std::unexpected(list.error());
        return std::pair{std::optional<lua::HostValue>(std::move(*list)), MaybeText()};
      }));
  out.push_back(lua::FunctionResultsWith<std::string, bool, MaybeText>(
      "io.delete", text, flag, maybe_text,
      [check](const base::Context&, std::string path) -> base::Result<FlagAndText> {
        // The policy is asked again for each deletion, so an earlier successful check of the same
        // path does not carry over.
        auto cleaned = check(path);
        if (!cleaned) return FlagAndText{false, cleaned.error().Text()};
        if (auto st = DeleteFileForIO(*cleaned); !st) return FlagAndText{false, st.error().Text()};
        return FlagAndText{true, std::nullopt};
      }));
  return out;
}

}  // namespace scripting
