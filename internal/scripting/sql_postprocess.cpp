/*
 * Gives a script read and write access to one JSON text through two bindings, sql.getResponse and
 * sql.setResponse. The text sits in a shared, mutex-guarded block, so the bindings and the
 * dispatcher object see the same value. A new text is first checked by a streaming parser that
 * builds no document, and it replaces the old one only when it is valid. After the run the caller
 * fetches whatever text is then current.
 */
#include "internal/scripting/sql_postprocess.h"

#include <boost/json/basic_parser_impl.hpp>

#include "lua/core/script_error.h"
#include "lua/embed/adapters.h"

namespace scripting {
namespace {

// A parser handler that keeps nothing: validation without building a
// document.
struct NullHandler {
  // The parser requires these limits from its handler; the largest size_t means that none of them
  // is ever the reason for a refusal.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  // Returning true tells the parser to go on. Syntax errors come from the parser itself, so no
  // callback has to report one.
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  // Required by the handler interface, though the default options reject comments before these
  // could matter.
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

bool IsValidJSON(std::string_view text) {
  // The defaults keep the parser to standard JSON, without comments or trailing commas.
  boost::json::parse_options opts;
  // Nesting is bounded by the text's size, not by a depth of its own.
  opts.max_depth = static_cast<std::size_t>(-1);
  boost::json::basic_parser<NullHandler> parser(opts);
  boost::system::error_code ec;
  // write_some stops after one value: anything left over is not white space.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The three checks catch different inputs: ec a syntax error or a text cut short, done() a value
  // not completed, and the length a second value. For "1 2" the parser stops before the 2, so used
  // is less than 3.
  return !ec && parser.done() && used == text.size();
}

SQLPostProcessDispatcher::SQLPostProcessDispatcher(std::shared_ptr<const Dispatcher> dispatcher, std::string json)
    : dispatcher_(std::move(dispatcher)), text_(std::make_shared<Text>()) {
  // No lock is needed, since nothing else can hold text_ during construction.
  text_->json = std::move(json);
}

std::string SQLPostProcessDispatcher::ResponseJSON() const {
  std::lock_guard lock(text_->mu);
  return text_->json;
}

std::vector<lua::Binding> SQLPostProcessDispatcher::Bindings() const {
  // Both functions capture this shared pointer by value and not the object itself, which is what
  // lets them outlive it.
  std::shared_ptr<Text> text = text_;
  std::vector<lua::Binding> out;
  out.push_back(lua::Function0<std::string>("sql.getResponse", [text](const base::Context&) -> base::Result<std::string> {
    std::lock_guard lock(text->mu);
    // The return value is copied while the lock is still held, so a concurrent set can't change it
    // halfway.
    return text->json;
  }));
  out.push_back(lua::FunctionWith<std::string, std::monostate>(
      "sql.setResponse", lua::Scalar<std::string>(), lua::Nil(),
      [text](const base::Context&, std::string json) -> base::Result<std::monostate> {
        // Checking happens before the lock is taken, so a long parse doesn't block readers and a
        // refused text never touches the stored one.
        if (!IsValidJSON(json)) {
          lua::ScriptError se;
          se.Kind = std::string(lua::kind::InvalidArgument);
          se.Message = "invalid JSON";
          // No script position is known here; an uncaught error still reaches the engine's caller
          // with one, as in "invalidArgument at 1:".
          se.Position = lua::Position{0, 0, 0};
          return std::unexpected(se.ToError());
        }
        std::lock_guard lock(text->mu);
        text->json = std::move(json);
        return std::monostate{};
      }));
  return out;
}

}  // namespace scripting
