// JSON text: a reader that reports values to a sink as it reads them, and
// the writer's output side (quoting, numbers, layout, key order). Tables
// and tags belong to the binding, which walks them and drives the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lua/lib/failure.h"

namespace lua::lib {

inline constexpr int64_t kJsonMaxDepth = 200;

// The float text shared by JSON, CSV and validation: shortest round-trip
// digits, plain for 0 and 1e-4 <= |x| < 1e16, else exponent form, ".0"
// appended to a text without "." or "e"; "nan", "inf", "-inf".
std::string InterchangeNumberText(double x);
// The same text written into out, which holds kNumberChars; returns its length.
inline constexpr size_t kNumberChars = 64;
size_t InterchangeNumberChars(double x, char* out);

// Receives a decode in reading order. A value inside a container is
// complete when its callback returns (a container at its End), which is when
// the binding stores it: under the next index in an array, under the last
// Key in an object.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual base::Status Null() = 0;
  virtual base::Status Boolean(bool b) = 0;
  virtual base::Status Integer(int64_t i) = 0;
  virtual base::Status Number(double d) = 0;
  virtual base::Status String(std::string_view s) = 0;
  virtual base::Status BeginArray() = 0;
  virtual base::Status BeginObject() = 0;
  virtual base::Status Key(std::string_view name) = 0;
  virtual base::Status End() = 0;  // closes the innermost container
};

// json.decode: one value, then only whitespace. Syntax errors fail with
// invalidArgument "invalid JSON at byte N" (N 1-based). Charges one unit per
// value and per string character; a string's characters are paid in one
// charge when the string ends or fails, which fails exactly when charging
// them one by one would. The texts given to String and Key live only until
// the callback returns.
base::Status JsonDecode(std::string_view text, JsonSink& sink, Meter* meter = nullptr);

// The output side of json.encode. The binding charges each value with
// Value(), writes scalars directly, and for a container calls Open, then
// Element or Member (with its key text) before each entry, then Close.
class JsonWriter {
 public:
  // indent is clamped to 0..10; 0 writes compact text. The text is written
  // into `storage`, emptied first: a buffer kept from an earlier writer
  // spares growing a new one from nothing.
  JsonWriter(int64_t indent, int64_t string_bytes, Meter* meter = nullptr, std::string storage = {});

  base::Status Value() { return Charge(meter_, 1); }  // one unit per value written

  base::Status Null() { return Append("null"); }
  base::Status Boolean(bool b) { return Append(b ? std::string_view("true") : std::string_view("false")); }
  base::Status Integer(int64_t i);
  base::Status Number(double d);  // NaN and infinities fail
  // Quoted, one unit per character; the characters that fit are paid
  // before the limit stops the output, as if each were charged and
  // appended in turn.
  base::Status String(std::string_view s);

  base::Status Open(bool object);
  // Before entry `index` (0-based) of a container at `depth`: an array
  // element, an object member with its key text, or either.
  base::Status Element(size_t index, int64_t depth) { return Entry(index, depth, nullptr); }
  base::Status Member(size_t index, int64_t depth, std::string_view key) { return Entry(index, depth, &key); }
  base::Status Entry(size_t index, int64_t depth, std::optional<std::string_view> key) {
    return key ? Member(index, depth, *key) : Element(index, depth);
  }
  base::Status Close(bool object, bool empty, int64_t depth);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  base::Status Append(std::string_view piece) {
    if (static_cast<int64_t>(out_.size() + piece.size()) > string_bytes_) return TooLarge();
    out_.append(piece);
    return {};
  }
  bool Fits(size_t bytes) const { return static_cast<int64_t>(out_.size() + bytes) <= string_bytes_; }
  static std::unexpected<base::Error> TooLarge();
  base::Status Quote(std::string_view s);
  base::Status Newline(int64_t level);
  base::Status Entry(size_t index, int64_t depth, const std::string_view* key);

  int64_t indent_;
  int64_t string_bytes_;
  Meter* meter_;
  std::string out_;
};

// The member name of a float key; NaN and infinities fail.
base::Result<std::string> JsonFloatKey(double d);

// The order in which object members are written with sorted keys: indices
// into key_texts, stable by the composed form of the texts, byte by byte.
base::Result<std::vector<size_t>> JsonSortedKeyOrder(std::span<const std::string_view> key_texts,
                                                     Meter* meter = nullptr);

}  // namespace lua::lib
