/*
 * Runs the text functions on short samples and compares the printed results or errors with the
 * expected text.
 */
#include "lua/stdlib/harness.h"

namespace lua::testing {
namespace {

TEST(TextLibrary, Cases) {
  // The two bytes C3 9F are one letter, ß, whose capital form is the two letters SS. The literals
  // are split right after \x9F because a hex escape takes in every hex digit that follows, and the
  // letters a and b are hex digits. Slug turns each run of other characters, the ö included, into
  // a single hyphen and leaves none at the ends.
  RunCases({
      {"return text.camel('HTTPServer_error-code 2go'), text.pascal('hello world'), text.snake('parseJSONValue')",
       "\"httpServerErrorCode2go\", \"HelloWorld\", \"parse_json_value\""},
      {"return text.kebab('Foo Bar'), text.title('HELLO world'), text.camel('--')", "\"foo-bar\", \"Hello World\", \"\""},
      {"return text.capitalize('\xC3\x9F" "ab'), text.pascal('\xC3\x9F" "AB')", "\"SSab\", \"SSab\""},
      {"return text.slug('  Hello, W\xC3\xB6rld! '), text.ordinal(1), text.ordinal(12), text.ordinal(23)",
       "\"hello-w-rld\", \"1st\", \"12th\", \"23rd\""},
      {"return text.truncate('hello world', 5), text.truncate('hi', 5), text.truncate('hello', 2, '..')",
       "\"hello\xE2\x80\xA6\", \"hi\", \"he..\""},
      {"return text.wrap('a bb ccc', 4)", "\"a bb\\nccc\""},
      {"return text.wrap('a', 0)", "invalidArgument: wrap width must be positive"},
      {"return text.dedent('  a\\n    b'), text.indent('a\\n\\nb', '> ')", "\"a\\n  b\", \"> a\\n\\n> b\""},
      {"return text.pluralize('cat', 1), text.pluralize('cat', 2), text.pluralize('mouse', 3, 'mice')",
       "\"cat\", \"cats\", \"mice\""},
      {"return text.ordinal('1')", "invalidArgument: argument 1 violates host contract"},
  });
}

}  // namespace
}  // namespace lua::testing
