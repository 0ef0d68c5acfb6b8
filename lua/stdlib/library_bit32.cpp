// The bit32 module over unsigned 32-bit words.
#include "lua/lib/bit32.h"
#include "lua/stdlib/frame.h"
#include "lua/stdlib/library.h"

namespace lua {
namespace {

using namespace frame;

// Integers are converted from their own 64-bit form, since going through a double would lose low
// bits above 2^53; 2^53 + 1, for example, would turn even.
uint32_t Word(const Value& v) { return v.IsInteger() ? lib::BitOperand(v.AsInteger()) : lib::BitOperand(v.AsNumber()); }
int32_t Count(const Value& v) {
  return v.IsInteger() ? lib::BitDisplacement(v.AsInteger()) : lib::BitDisplacement(v.AsNumber());
}
// Widening from unsigned keeps the word non-negative: 0xFFFFFFFF is returned as 4294967295, not
// -1.
base::Result<ValueVec> WordResult(uint32_t w) { return One(Value::Integer(static_cast<int64_t>(w))); }

// Combines two to four operands from left to right: band(7, 3, nil, 5) takes 7 & 3 = 3, skips the
// nil and ends with 3 & 5 = 1. Missing optional operands arrive as nil, so the skip also covers
// short calls.
Binding Fold(const char* name, uint32_t (*combine)(uint32_t, uint32_t)) {
  return Native(std::string("bit32.") + name,
                {NumberArg(), NumberArg(), Optional(NumberArg()), Optional(NumberArg())},
                [combine](Execution&, std::span<const Value> a) -> base::Result<ValueVec> {
                  uint32_t w = Word(a[0]);
                  for (size_t i = 1; i < a.size(); ++i) {
                    if (!a[i].IsNil()) w = combine(w, Word(a[i]));
                  }
                  return WordResult(w);
                });
}

}  // namespace

std::vector<Binding> Bit32Library() {
  std::vector<Binding> out;
  out.push_back(Fold("band", [](uint32_t x, uint32_t y) { return x & y; }));
  out.push_back(Fold("bor", [](uint32_t x, uint32_t y) { return x | y; }));
  out.push_back(Fold("bxor", [](uint32_t x, uint32_t y) { return x ^ y; }));
  out.push_back(Native("bit32.bnot", {NumberArg()}, [](Execution&, std::span<const Value> a) {
    return WordResult(lib::BitNot(Word(a[0])));
  }));
  // The five operations share one body, and the captured name picks the operation on each call, so
  // a name added here must also be known to BitShiftByName.
  for (const char* name : {"lshift", "rshift", "arshift", "lrotate", "rrotate"}) {
    out.push_back(Native(std::string("bit32.") + name, {NumberArg(), NumberArg()},
                         [name = std::string(name)](Execution&, std::span<const Value> a) {
                           return WordResult(lib::BitShiftByName(name, Word(a[0]), Count(a[1])));
                         }));
  }
  out.push_back(Native("bit32.extract", {NumberArg(), NumberArg(), Optional(NumberArg())},
                       [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                         // A missing width means a single bit. The core checks the field and
                         // width, and its failure is raised as a script error at the call.
                         auto r = lib::BitExtract(Word(a[0]), Count(a[1]), a[2].IsNil() ? 1 : Count(a[2]));
                         if (!r) return Raise(ex, r.error());
                         return WordResult(*r);
                       }));
  out.push_back(Native("bit32.replace", {NumberArg(), NumberArg(), NumberArg(), Optional(NumberArg())},
                       [](Execution& ex, std::span<const Value> a) -> base::Result<ValueVec> {
                         // The first two arguments are words, while position and width go through
                         // Count, which keeps them signed so that a negative one is not turned
                         // into a large word first.
                         auto r = lib::BitReplace(Word(a[0]), Word(a[1]), Count(a[2]), a[3].IsNil() ? 1 : Count(a[3]));
                         if (!r) return Raise(ex, r.error());
                         return WordResult(*r);
                       }));
  return out;
}

}  // namespace lua
