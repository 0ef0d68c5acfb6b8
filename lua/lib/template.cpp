/*
 * Parses template text into a tree of nodes in one left-to-right scan, and holds the output side
 * that rendering writes through. Open sections wait on an explicit stack of frames, and a closing
 * tag folds the top frame into a node of the frame below, so parsing does not recurse. At render
 * time TemplateNameParts splits the names kept in the nodes, and TemplateOutput refuses a piece
 * that would pass the string limit.
 */
#include "lua/lib/template.h"

#include "lua/lib/grapheme.h"
#include "lua/unicode/unicode.h"

namespace lua::lib {

base::Result<std::vector<TemplateNode>> TemplateParse(std::string_view text, Meter* meter) {
  struct Frame {
    std::string name;
    bool inverted = false;
    std::vector<TemplateNode> nodes;
  };
  // frames[0] is the nameless root. A closing tag is refused while it is the only frame, so
  // frames.back() stays valid throughout.
  std::vector<Frame> frames(1);
  auto add_text = [&](std::string_view t) {
    if (!t.empty()) frames.back().nodes.push_back({TemplateNode::Kind::kText, std::string(t), false, {}});
  };
  size_t pos = 0;
  while (pos < text.size()) {
    if (auto st = Charge(meter, 1); !st) return std::unexpected(st.error());
    const size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      add_text(text.substr(pos));
      break;
    }
    add_text(text.substr(pos, open - pos));
    const bool triple = text.substr(open, 3) == "{{{";
    const std::string_view closer = triple ? "}}}" : "}}";
    const size_t content_start = open + (triple ? 3 : 2);
    const size_t close = text.find(closer, content_start);
    if (close == std::string_view::npos) return FailArgument("unclosed template tag");
    const std::string_view content = StringTrim(text.substr(content_start, close - content_start));
    // Moved past the tag before its content is examined, because the branches below may continue
    // early.
    pos = close + closer.size();

    if (triple) {
      frames.back().nodes.push_back({TemplateNode::Kind::kRaw, std::string(content), false, {}});
      continue;
    }
    if (content.empty()) continue;
    const std::vector<size_t> first = GraphemeEnds(content, 1);
    // A sigil counts only when it is a whole one-byte cluster; with a combining mark after it, it
    // belongs to a name and reaches the default case.
    const char sigil = first[0] == 1 ? content[0] : '\0';
    const std::string_view rest = StringTrim(content.substr(first[0]));
    switch (sigil) {
      case '!':
      case '=':
        break;
      case '#':
      case '^':
        if (auto st = ReserveScratch(meter, kTemplateSectionScratch); !st) return std::unexpected(st.error());
        frames.push_back({std::string(rest), sigil == '^', {}});
        break;
      case '&':
        frames.back().nodes.push_back({TemplateNode::Kind::kRaw, std::string(rest), false, {}});
        break;
      case '>':
        frames.back().nodes.push_back({TemplateNode::Kind::kPartial, std::string(rest), false, {}});
        break;
      case '/': {
        if (frames.size() == 1) return FailArgument("unexpected closing template section");
        // Canonical forms are compared, so differently composed spellings of a name still close
        // each other.
        if (CanonicalText(frames.back().name) != CanonicalText(rest)) {
          return FailArgument("mismatched template section");
        }
        // The frame is moved out before pop_back destroys it; afterwards back() is the parent that
        // receives the section.
        Frame done = std::move(frames.back());
        frames.pop_back();
        frames.back().nodes.push_back(
            {TemplateNode::Kind::kSection, std::move(done.name), done.inverted, std::move(done.nodes)});
        break;
      }
      default:
        frames.back().nodes.push_back({TemplateNode::Kind::kEscaped, std::string(content), false, {}});
        break;
    }
  }
  if (frames.size() > 1) return FailArgument("unclosed template section");
  return std::move(frames[0].nodes);
}

std::vector<std::string_view> TemplateNameParts(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // For "a..b" start runs 0, 2, 3, 5: the empty part at 2 is skipped. The parts are views into
  // name, which must outlive them.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    if (dot > start) parts.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

base::Status TemplateOutput::Append(std::string_view piece) {
  // Tested before the append, so a refused piece leaves text_ as it was.
  if (static_cast<int64_t>(text_.size() + piece.size()) > string_bytes_) {
    return Fail(failure::StringLimitExceeded, "template result is too large");
  }
  text_.append(piece);
  return {};
}

base::Status TemplateOutput::AppendEscaped(std::string_view text) {
  size_t start = 0;
  std::string cluster;
  for (size_t end : GraphemeEnds(text)) {
    if (auto st = Charge(meter_, 1); !st) return st;
    cluster.clear();
    for (char c : text.substr(start, end - start)) {
      switch (c) {
        case '&': cluster += "&amp;"; break;
        case '<': cluster += "&lt;"; break;
        case '>': cluster += "&gt;"; break;
        case '"': cluster += "&quot;"; break;
        case '\'': cluster += "&#39;"; break;
        default: cluster.push_back(c); break;
      }
    }
    if (auto st = Append(cluster); !st) return st;
    start = end;
  }
  return {};
}

}  // namespace lua::lib
