/*
 * Validates dotted topic strings and matches published topics against stored patterns through a
 * trie keyed by segment. The two parsers turn text into segments or refuse it; Insert and Match
 * take those segments without checking them again, so parsing comes first. The trie holds no lock,
 * so callers must keep Insert from overlapping other calls on it.
 */
#include "dunmarrow/src/actor/topic_trie.h"

namespace dunmarrow::actor {

namespace {

bool Blank(const std::string& s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

// Empty segments are kept so that the parsers can refuse them: "a..b" yields "a", "", "b", and
// "a." yields "a", "".
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

std::optional<std::vector<std::string>> ParseTopicPattern(const std::string& pattern) {
  if (Blank(pattern)) return std::nullopt;
  auto segs = Split(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& s = segs[i];
    if (s.empty()) return std::nullopt;
    if (s.find('+') != std::string::npos && s != "+") return std::nullopt;
    // "a.#" passes, while "#.a" and "a.b#" fail. Insert relies on this, since it stops at the
    // first "#".
    if (s.find('#') != std::string::npos && (s != "#" || i + 1 != segs.size())) return std::nullopt;
  }
  return segs;
}

std::optional<std::vector<std::string>> ParsePublishTopic(const std::string& topic) {
  if (Blank(topic)) return std::nullopt;
  auto segs = Split(topic);
  for (const auto& s : segs) {
    if (s.empty() || s.find_first_of("+#") != std::string::npos) return std::nullopt;
  }
  return segs;
}

void SubscriptionTrie::Insert(const std::vector<std::string>& segments, const std::string& key, const PID& pid) {
  Node* n = &root_;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& s = segments[i];
    if (s == "#") {
      n->tail[key] = pid;
      return;
    }
    std::unique_ptr<Node>& next = s == "+" ? n->star : n->children[s];
    if (!next) next = std::make_unique<Node>();
    n = next.get();
  }
  n->exact[key] = pid;
}

void SubscriptionTrie::Walk(const Node* n, const std::vector<std::string>& topic, size_t depth,
                            std::map<std::string, PID>& out) {
  if (!n) return;
  // Taken before the depth check so that "a.#" also matches "a" itself, with zero segments left.
  for (const auto& [k, pid] : n->tail) out[k] = pid;
  if (depth == topic.size()) {
    for (const auto& [k, pid] : n->exact) out[k] = pid;
    return;
  }
  if (auto it = n->children.find(topic[depth]); it != n->children.end()) Walk(it->second.get(), topic, depth + 1, out);
  // Literal and "+" branches are both followed; for a key found in both, the PID from this later
  // branch wins.
  Walk(n->star.get(), topic, depth + 1, out);
}

std::map<std::string, PID> SubscriptionTrie::Match(const std::vector<std::string>& topic) const {
  std::map<std::string, PID> out;
  Walk(&root_, topic, 0, out);
  return out;
}

}  // namespace dunmarrow::actor
