/*
 * Detects files that appear in or vanish from a folder by comparing successive listings. Starting
 * a trigger checks the spec and creates an actor whose start hook sets up an interval timer; each
 * tick makes the shared FolderWatch list the folder, filter the names through the pattern matcher
 * and compare them with the remembered set. For each difference it invokes the script handler
 * directly, on the actor's thread. The hooks and the message handler share that one FolderWatch,
 * which holds the state between ticks.
 */
#include "internal/edgeapp/triggers/file_watch.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "base/text.h"
#include "internal/edgeapp/manager.h"
#include "internal/edgeapp/time_text.h"
#include "internal/edgeapp/triggers/params.h"
#include "internal/pathpolicy/lexical.h"

namespace edgeapp {

namespace actor = dunmarrow::actor;
namespace fs = std::filesystem;

namespace {

// Empty marker: its type alone tells the message handler to poll.
struct FileWatchTickMessage {};

// Both characters count on every platform, so a pattern behaves the same wherever it runs.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// One character class at p[i] == '['; sets matched for c and advances i past
// the "]". False when the class is malformed.
bool MatchClass(std::string_view p, size_t& i, char c, bool& matched) {
  ++i;  // '['
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool in = false;
  // A "]" in first place is an ordinary member, not the end: "[]a]" matches "]" or "a", and "[]"
  // alone is malformed.
  bool first = true;
  while (true) {
    if (i >= p.size()) return false;
    if (p[i] == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    const char lo = p[i++];
    char hi = lo;
    // Reads a range such as "a-z" and steps over the dash and the upper end. A dash in first place
    // is read as lo, so "[-a]" matches "-" or "a".
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      hi = p[i + 1];
      i += 2;
      if (hi < lo) return false;
    } else if (i < p.size() && p[i] == '-') {
      return false;  // "[a-]": a range without its end
    }
    // Does not stop at a hit: the rest must still be read to move i past the "]" and to find
    // syntax errors.
    if (lo <= c && c <= hi) in = true;
  }
  // For "[^0-9]" and 'x', in is false and negated is true, so the class matches; for '5' both are
  // true and it does not.
  matched = in != negated;
  return true;
}

// Checks the whole pattern's syntax (the classes).
bool PatternWellFormed(std::string_view p) {
  // Needed because matching can end before it reaches a bad class: "b[" against "a" fails at the
  // first character and would look like a plain mismatch. The 'a' is just a filler and its result
  // is ignored.
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '[') {
      bool m = false;
      if (!MatchClass(p, i, 'a', m)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Matches p from pi against s from si and must use up both. Example: "*.log" on "a.log" tries
// ".log" at 0, where 'a' differs, then at 1, where the rest fits and si ends at 5, the length. The
// pattern must have passed PatternWellFormed, as a malformed class here just gives false.
bool MatchFrom(std::string_view p, size_t pi, std::string_view s, size_t si) {
  while (pi < p.size()) {
    const char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      // Starts with an empty run and lengthens it by one character per round. The rest is tried
      // before the end check, so a "*" at the end of the pattern can take everything up to the end
      // of s.
      for (size_t k = si;; ++k) {
        if (MatchFrom(p, pi, s, k)) return true;
        if (k >= s.size() || IsSeparator(s[k])) return false;
      }
    }
    if (si >= s.size()) return false;
    if (pc == '?') {
      if (IsSeparator(s[si])) return false;
      ++pi;
    } else if (pc == '[') {
      bool m = false;
      // MatchClass has already moved pi past the class. The separator check is needed for negated
      // classes, since "[^a]" would otherwise accept "/".
      if (!MatchClass(p, pi, s[si], m) || !m || IsSeparator(s[si])) return false;
    } else {
      if (pc != s[si]) return false;
      ++pi;
    }
    ++si;
  }
  return si == s.size();
}

// The watched folder's state; touched by the actor's thread and its hooks only.
class FolderWatch {
 public:
  FolderWatch(std::shared_ptr<Manager> mgr, base::Logger logger, std::string appID, const TriggerSpec& spec)
      : mgr_(std::move(mgr)), log_(std::move(logger)), appID_(std::move(appID)), spec_(spec) {}

  actor::TimerRef timer;

  // Builds the new listing completely before comparing, so a listing that breaks off halfway
  // cannot make the unread files look deleted.
  void Poll() {
    std::error_code ec;
    fs::directory_iterator it(spec_.Path, ec);
    std::set<std::string> current;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // Links count as files, also links to folders.
      std::error_code tec;
      // The type is read without following links. If it cannot be read, the entry is not taken for
      // a folder and stays in the listing.
      if (it->symlink_status(tec).type() == fs::file_type::directory) continue;
      std::string name = it->path().filename().string();
      if (!spec_.Pattern.empty()) {
        auto m = MatchFilePattern(spec_.Pattern, name);
        if (!m) {
          log_.Warn("file-watch pattern match error", {{"pattern", spec_.Pattern}, {"name", name}, {"error", m.error()}});
          continue;
        }
        if (!*m) continue;
      }
      current.insert(std::move(name));
    }
    // Covers a failed open as well as an error while stepping through the folder. A missing folder
    // is not logged, as it would repeat at each poll.
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) {
        log_.Debug("file-watch ReadDir failed", {{"path", spec_.Path}, {"trigger", spec_.Name}, {"error", ec.message()}});
      }
      priorListError_ = true;
      return;
    }
    // Takes a baseline without running the handler. With a and b present at the first poll nothing
    // runs; if c is there at the next, the handler runs once, for c. After an outage a new
    // baseline is taken, so changes made meanwhile are not reported.
    if (!primed_ || priorListError_) {
      known_ = std::move(current);
      primed_ = true;
      priorListError_ = false;
      return;
    }
    // std::set iterates in ascending byte order.
    if (spec_.Kind == "fileCreated") {
      for (const auto& n : current) {
        if (!known_.contains(n)) emitCreated(n);
      }
    } else {
      // Walks the old set, because a deleted name is found only there.
      for (const auto& n : known_) {
        if (!current.contains(n)) emitDeleted(n);
      }
    }
    // Replaced whatever the handler runs returned, so a change is reported once and a failed run
    // is not repeated at the next poll.
    known_ = std::move(current);
  }

 private:
  std::string joined(const std::string& name) const {
    return pathpolicy::Clean(pathpolicy::Flavour::kNative, spec_.Path + "/" + name);
  }

  void emitCreated(const std::string& name) {
    const std::string path = joined(name);
    lua::HostMap params{{"path", path}, {"name", name}, {"trigger", spec_.Name}};
    std::error_code ec;
    // The file can vanish between the listing and this call. The handler still runs then, with
    // stat_err in place of size and modTime, so scripts must expect either form.
    const auto size = fs::file_size(path, ec);
    std::error_code tec;
    const auto mtime = ec ? fs::file_time_type() : fs::last_write_time(path, tec);
    if (ec || tec) {
      params.emplace("stat_err", (ec ? ec : tec).message());
    } else {
      params.emplace("size", static_cast<int64_t>(size));
      params.emplace("modTime", FormatRFC3339Nano(std::chrono::file_clock::to_sys(mtime)));
    }
    run(params, name, "file-watch (created) handler failed");
  }

  void emitDeleted(const std::string& name) {
    run(lua::HostMap{{"path", joined(name)}, {"name", name}, {"trigger", spec_.Name}}, name,
        "file-watch (deleted) handler failed");
  }

  // A failed encoding and a failed handler end in the same warning, and the caller goes on with
  // the next name. The call waits for the result, so a slow handler delays the following names and
  // polls.
  void run(const lua::HostMap& params, const std::string& name, std::string_view failure) {
    auto encoded = MustMarshal(params);
    base::Result<lua::HostValue> r =
        encoded ? mgr_->Invoke(base::Context::Background(), appID_, spec_.Handler, *encoded, nullptr)
                : base::Result<lua::HostValue>(std::unexpected(encoded.error()));
    if (!r) log_.Warn(failure, {{"bundle", appID_}, {"trigger", spec_.Name}, {"name", name}, {"error", r.error()}});
  }

  std::shared_ptr<Manager> mgr_;
  base::Logger log_;
  std::string appID_;
  TriggerSpec spec_;
  // Names from the last successful listing, after the pattern filter.
  std::set<std::string> known_;
  // False until a first listing succeeds; without it, files already in the folder would all be
  // reported as created.
  bool primed_ = false;
  bool priorListError_ = false;
};

}  // namespace

std::string FileWatchActorID(const std::string& edgeAppID, const std::string& triggerName) {
  return "bundle.fwatch." + edgeAppID + "." + triggerName;
}

base::Result<bool> MatchFilePattern(std::string_view pattern, std::string_view name) {
  if (!PatternWellFormed(pattern)) return base::Fail("syntax error in pattern");
  return MatchFrom(pattern, 0, name, 0);
}

base::Status StartFileWatchTrigger(actor::Runtime& rt, std::shared_ptr<Manager> mgr, const std::string& edgeAppID,
                                   std::chrono::milliseconds pollInterval, const base::Logger& logger,
                                   const TriggerSpec& spec) {
  if (spec.Kind != "fileCreated" && spec.Kind != "fileDeleted") {
    return base::Failf("startFileWatchTrigger: kind = {}, want fileCreated or fileDeleted", base::Quote(spec.Kind));
  }
  if (spec.Name.empty()) return base::Fail("startFileWatchTrigger: name is required");
  if (spec.Handler.empty()) return base::Fail("startFileWatchTrigger: handler is required");
  if (auto st = ValidateBundlePath(spec.Path); !st) return st;
  if (!spec.Pattern.empty()) {
    // The name tested is arbitrary: the syntax of the whole pattern is checked before any
    // matching, so only a malformed pattern fails here.
    if (auto m = MatchFilePattern(spec.Pattern, "anything"); !m) {
      return base::FailWrap("invalid pattern " + base::Quote(spec.Pattern), m.error());
    }
  }
  // Zero or a negative interval means the default of one second.
  if (pollInterval <= std::chrono::milliseconds(0)) pollInterval = std::chrono::seconds(1);

  const std::string id = FileWatchActorID(edgeAppID, spec.Name);
  // Shared by the hooks and the message handler, so the watch lives as long as the longest-held of
  // them.
  auto w = std::make_shared<FolderWatch>(std::move(mgr), logger, edgeAppID, spec);
  auto start = [&rt, w, id, pollInterval, logger, spec](const base::Context&, const std::string&) -> base::Status {
    auto pid = rt.IssuePID("default", id);
    if (!pid) return base::FailWrap("issue PID", pid.error());
    // The reference is kept in the watch so that the stop hook can cancel the timer.
    w->timer = rt.SendInterval(*pid, FileWatchTickMessage{}, pollInterval);
    logger.Debug("file-watch trigger started", {{"actor", id},
                                                {"kind", spec.Kind},
                                                {"path", spec.Path},
                                                {"pattern", spec.Pattern},
                                                {"poll_ms", static_cast<int64_t>(pollInterval.count())}});
    return {};
  };
  auto stop = [w, id, logger](const base::Context&, const std::string&) -> base::Status {
    w->timer.Cancel();
    w->timer = actor::TimerRef();
    logger.Debug("file-watch trigger stopped", {{"actor", id}});
    return {};
  };
  // The actor's own state stays an empty value; what changes between ticks lives in w.
  auto handler = [w](const base::Context&, const std::any& st, const actor::Message& m) -> base::Result<std::any> {
    if (m.Payload.Is<FileWatchTickMessage>()) w->Poll();
    return st;
  };
  auto ref = rt.CreateActor(id, std::any(), handler,
                            {actor::WithMailboxCapacity(16), actor::WithStartHook(start), actor::WithStopHook(stop)});
  if (!ref) return base::FailWrap("create file-watch trigger " + base::Quote(id), ref.error());
  return {};
}

base::Status StopFileWatchTrigger(actor::Runtime& rt, const std::string& edgeAppID, const std::string& triggerName) {
  return StopTriggerActor(rt, FileWatchActorID(edgeAppID, triggerName));
}

}  // namespace edgeapp
