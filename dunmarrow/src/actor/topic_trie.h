// Topic patterns of the pub/sub broker and the index that matches them.
//
// Patterns and topics are dotted. In a pattern "+" stands for exactly one
// segment and a final "#" for zero or more remaining segments; literal
// segments compare byte for byte.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dunmarrow/src/actor/pid.h"

namespace dunmarrow::actor {

// The segments of a valid pattern, or nullopt.
std::optional<std::vector<std::string>> ParseTopicPattern(const std::string& pattern);
// The segments of a valid publish topic (no wildcards), or nullopt.
std::optional<std::vector<std::string>> ParsePublishTopic(const std::string& topic);

class SubscriptionTrie {
 public:
  // Stores pid under key at the end of the pattern's path, replacing an
  // earlier PID of the same key there.
  void Insert(const std::vector<std::string>& segments, const std::string& key, const PID& pid);
  // One PID per subscriber key, whatever number of its patterns match.
  std::map<std::string, PID> Match(const std::vector<std::string>& topic) const;

 private:
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>> children;
    std::unique_ptr<Node> star;
    std::map<std::string, PID> exact;
    std::map<std::string, PID> tail;
  };
  static void Walk(const Node* n, const std::vector<std::string>& topic, size_t depth,
                   std::map<std::string, PID>& out);

  Node root_;
};

}  // namespace dunmarrow::actor
