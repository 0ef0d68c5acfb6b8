// A logic-less template language: {{name}} escaped, {{{name}}} and {{& name}}
// raw, {{#name}}...{{/name}} sections, {{^name}}...{{/name}} inverted
// sections, {{> name}} partials, {{! ...}} comments. Parsing is plain text;
// rendering walks script values through a data adapter supplied by the
// binding (see TemplateRender below).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

inline constexpr int64_t kTemplateMaxDepth = 100;
inline constexpr int64_t kTemplateSectionScratch = 64;

struct TemplateNode {
  enum class Kind : char { kText = 't', kEscaped = 'v', kRaw = 'r', kPartial = 'p', kSection = 's' };
  Kind kind = Kind::kText;
  std::string text;  // the literal text, or the name
  bool inverted = false;
  std::vector<TemplateNode> children;
};

// One unit per step (a stretch of text and the tag after it); 64 bytes of
// scratch per section opened.
base::Result<std::vector<TemplateNode>> TemplateParse(std::string_view text, Meter* meter = nullptr);

// The parts of a dotted name: "a..b" is a, b; "." alone is handled by the
// caller (the innermost value).
std::vector<std::string_view> TemplateNameParts(std::string_view name);

// The output buffer: every append is checked against the string limit.
class TemplateOutput {
 public:
  TemplateOutput(int64_t string_bytes, Meter* meter) : string_bytes_(string_bytes), meter_(meter) {}
  base::Status Append(std::string_view piece);
  // HTML-escapes text, charging one unit per grapheme cluster.
  base::Status AppendEscaped(std::string_view text);
  Meter* meter() const { return meter_; }
  std::string& text() { return text_; }

 private:
  std::string text_;
  int64_t string_bytes_;
  Meter* meter_;
};

// Rendering over the binding's values. Data supplies, for its Value type:
//   base::Result<std::optional<Value>> Lookup(const Value& v, std::string_view key);
//       raw lookup of a string key; nullopt when v is not a table or the
//       entry is nil;
//   bool IsTable(const Value& v);
//   bool Truthy(const Value& v);                 // not nil and not false
//   base::Result<std::string> Scalar(const Value& v);  // the scalar text
//   base::Result<int64_t> EntryCount(const Value& table);  // charges as Entries
//   int64_t Length(const Value& table);          // the border
//   base::Result<Value> At(const Value& table, int64_t i);  // raw v[i]
//   Value Nil();
//   base::Result<std::optional<std::string>> Partial(std::string_view name);
//       the partial's text when the partials table holds a string there.
template <class Data>
class TemplateRenderer {
 public:
  using Value = typename Data::Value;

  TemplateRenderer(Data& data, TemplateOutput& out) : data_(data), out_(out) {}

  base::Status Render(const std::vector<TemplateNode>& nodes, std::vector<Value>& stack, int64_t depth) {
    if (depth > kTemplateMaxDepth) return FailArgument("template nesting is too deep");
    for (const TemplateNode& node : nodes) {
      if (auto st = Charge(out_.meter(), 1); !st) return st;
      if (auto st = RenderNode(node, stack, depth); !st) return st;
    }
    return {};
  }

  base::Result<Value> Resolve(std::string_view name, const std::vector<Value>& stack) {
    if (name == ".") return stack.empty() ? data_.Nil() : stack.back();
    const std::vector<std::string_view> parts = TemplateNameParts(name);
    if (parts.empty()) return data_.Nil();
    std::optional<Value> current;
    for (auto it = stack.rbegin(); it != stack.rend() && !current; ++it) {
      if (!data_.IsTable(*it)) continue;
      auto found = data_.Lookup(*it, parts[0]);
      if (!found) return std::unexpected(found.error());
      current = std::move(*found);
    }
    for (size_t i = 1; i < parts.size() && current; ++i) {
      auto found = data_.Lookup(*current, parts[i]);
      if (!found) return std::unexpected(found.error());
      current = std::move(*found);
    }
    return current ? std::move(*current) : data_.Nil();
  }

 private:
  base::Status RenderNode(const TemplateNode& node, std::vector<Value>& stack, int64_t depth) {
    switch (node.kind) {
      case TemplateNode::Kind::kText:
        return out_.Append(node.text);
      case TemplateNode::Kind::kRaw:
      case TemplateNode::Kind::kEscaped: {
        auto v = Resolve(node.text, stack);
        if (!v) return std::unexpected(v.error());
        auto text = data_.Scalar(*v);
        if (!text) return std::unexpected(text.error());
        return node.kind == TemplateNode::Kind::kRaw ? out_.Append(*text) : out_.AppendEscaped(*text);
      }
      case TemplateNode::Kind::kSection:
        return RenderSection(node, stack, depth);
      case TemplateNode::Kind::kPartial:
        return RenderPartial(node, stack, depth);
    }
    return {};
  }

  base::Status RenderSection(const TemplateNode& node, std::vector<Value>& stack, int64_t depth) {
    auto v = Resolve(node.text, stack);
    if (!v) return std::unexpected(v.error());
    bool empty_table = false;
    int64_t length = 0;
    const bool table = data_.IsTable(*v);
    if (table) {
      auto entries = data_.EntryCount(*v);
      if (!entries) return std::unexpected(entries.error());
      empty_table = *entries == 0;
      length = data_.Length(*v);
    }
    if (node.inverted) {
      if (!data_.Truthy(*v) || empty_table) return Render(node.children, stack, depth + 1);
      return {};
    }
    if (table && empty_table) return {};
    if (table && length >= 1) {
      for (int64_t i = 1; i <= length; ++i) {
        auto item = data_.At(*v, i);
        if (!item) return std::unexpected(item.error());
        if (auto st = Within(stack, std::move(*item), node.children, depth); !st) return st;
      }
      return {};
    }
    if (table || data_.Truthy(*v)) return Within(stack, std::move(*v), node.children, depth);
    return {};
  }

  base::Status Within(std::vector<Value>& stack, Value v, const std::vector<TemplateNode>& nodes, int64_t depth) {
    stack.push_back(std::move(v));
    auto st = Render(nodes, stack, depth + 1);
    stack.pop_back();
    return st;
  }

  base::Status RenderPartial(const TemplateNode& node, std::vector<Value>& stack, int64_t depth) {
    auto text = data_.Partial(node.text);
    if (!text) return std::unexpected(text.error());
    if (!*text) return {};
    // Parsed once per call, keyed by the partial's text.
    auto it = cache_.find(**text);
    if (it == cache_.end()) {
      auto nodes = TemplateParse(**text, out_.meter());
      if (!nodes) return std::unexpected(nodes.error());
      it = cache_.emplace(**text, std::make_shared<std::vector<TemplateNode>>(std::move(*nodes))).first;
    }
    const std::shared_ptr<std::vector<TemplateNode>> nodes = it->second;
    return Render(*nodes, stack, depth + 1);
  }

  Data& data_;
  TemplateOutput& out_;
  std::map<std::string, std::shared_ptr<std::vector<TemplateNode>>, std::less<>> cache_;
};

}  // namespace lua::lib
