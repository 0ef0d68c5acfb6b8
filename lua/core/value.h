// Script values: a 16-byte tagged record over reference-counted heap objects.
//
// A Value is nil, an integer, a number (float), a string, a boolean, a table,
// a function or an internal value list. Integers and numbers are distinct
// kinds. Heap payloads (strings, tables, functions, lists) carry intrusive,
// non-atomic reference counts: an execution and all it makes belong to one
// thread at a time, so copying a value costs one increment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "lua/core/block_allocator.h"

namespace lua {

// The kinds that hold no reference (nil, booleans, numbers) come first, so
// that "no reference among these values" is one test over their kinds ORed
// together (see IsPlainScalarKind).
enum class Kind : uint8_t {
  Nil = 0,
  Boolean = 1,
  Integer = 2,
  Number = 3,
  String = 4,
  Table = 5,
  Function = 6,
  List = 7,
  // Internal: stands in a register for a value list whose only readers
  // have already taken its values into their own registers (see the fused
  // LIST of the interpreter); it carries the list's length.
  Phantom = 8,
  // Internal: stands among the transient roots for the argument list of a
  // script call, whose values sit in the execution's argument stack.
  ArgsRef = 9,
};

// Heap object types; the first field of every heap object is this header.
enum class ObjType : uint8_t { String, Table, Closure, Host, Cell, List };

// Kinds below this bound are nil, booleans and numbers: values the collector
// neither follows nor counts.
constexpr unsigned kPlainScalarKinds = 4;
static_assert(static_cast<unsigned>(Kind::Nil) < kPlainScalarKinds &&
              static_cast<unsigned>(Kind::Boolean) < kPlainScalarKinds &&
              static_cast<unsigned>(Kind::Integer) < kPlainScalarKinds &&
              static_cast<unsigned>(Kind::Number) < kPlainScalarKinds &&
              static_cast<unsigned>(Kind::String) >= kPlainScalarKinds);
static_assert((kPlainScalarKinds & (kPlainScalarKinds - 1)) == 0, "kinds ORed together test below it as one");

// True when the kind bits k (one kind, or several ORed together) are all of
// plain scalars.
constexpr bool IsPlainScalarKind(unsigned k) { return (k & ~(kPlainScalarKinds - 1)) == 0; }

class Execution;
class StringObject;
class Table;
class Closure;
class HostFunction;
class Cell;
class ValueList;

struct GcObject {
  uint32_t refs = 0;
  ObjType type;
  // Scratch of the cycle sweep and the collector's identity sets.
  uint8_t mark = 0;

  explicit GcObject(ObjType t) : type(t) {}

  // Heap objects are carved from the engine's size classes, without
  // malloc's word and rounding per block (see block_allocator.h).
  static void* operator new(size_t bytes) { return AllocateBlock(bytes); }
  static void* operator new(size_t, void* at) noexcept { return at; }
  static void operator delete(void* p, size_t bytes) { FreeBlock(p, bytes); }
};

// Containers that can close a reference cycle (tables, closures, cells, host
// functions) sit on their execution's list so unreachable cycles can be
// broken. Strings and value lists never do, and stay without these fields.
struct TrackedObject : GcObject {
  using GcObject::GcObject;
  TrackedObject* gcPrev = nullptr;
  TrackedObject* gcNext = nullptr;
  // References from outside the tracked objects, found by the cycle sweep.
  // 32 bits as refs is (it counts down from refs and never below 0); last,
  // so a derived object's first 4-byte field fills the word it ends.
  int32_t gcRefs = 0;
};

// Frees an object whose count reached zero (defined in heap.cpp).
void FreeObject(GcObject* o);

#define LUA_INLINE inline __attribute__((always_inline))

LUA_INLINE void Retain(GcObject* o) { ++o->refs; }
LUA_INLINE void Release(GcObject* o) {
  if (__builtin_expect(--o->refs == 0, 0)) FreeObject(o);
}

class Value {
 public:
  Value() : bits_(0), kind_(Kind::Nil) {}
  static Value Integer(int64_t i) {
    Value v;
    v.kind_ = Kind::Integer;
    v.i_ = i;
    return v;
  }
  static Value Number(double n) {
    Value v;
    v.kind_ = Kind::Number;
    v.n_ = n;
    return v;
  }
  static Value Phantom(int64_t length) {
    Value v;
    v.kind_ = Kind::Phantom;
    v.i_ = length;
    return v;
  }
  static Value ArgsRef(uint32_t base, uint32_t count) {
    Value v;
    v.kind_ = Kind::ArgsRef;
    v.bits_ = (static_cast<uint64_t>(base) << 32) | count;
    return v;
  }
  // The stand-in of an argument list left in the callee's first count
  // registers, from stack index base (below 2^31).
  static Value RegisterArgsRef(uint32_t base, uint32_t count) {
    return ArgsRef(base | kArgsInRegisters, count);
  }
  static Value Boolean(bool b) {
    Value v;
    v.kind_ = Kind::Boolean;
    // The whole word, not the byte: a copy reads it back as one word, and a
    // byte store under a word load stalls the store forwarding.
    v.bits_ = b ? 1u : 0u;
    return v;
  }
  // Adopts a new reference to a heap object.
  static Value Object(Kind k, GcObject* o) {
    Value v;
    v.kind_ = k;
    v.o_ = o;
    Retain(o);
    return v;
  }

  LUA_INLINE Value(const Value& other) : bits_(other.bits_), kind_(other.kind_) {
    if (IsHeap()) Retain(o_);
  }
  LUA_INLINE Value(Value&& other) noexcept : bits_(other.bits_), kind_(other.kind_) {
    other.kind_ = Kind::Nil;
    other.bits_ = 0;
  }
  LUA_INLINE Value& operator=(const Value& other) {
    if (other.IsHeap()) Retain(other.o_);
    GcObject* old = IsHeap() ? o_ : nullptr;
    bits_ = other.bits_;
    kind_ = other.kind_;
    if (old) Release(old);
    return *this;
  }
  LUA_INLINE Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      GcObject* old = IsHeap() ? o_ : nullptr;
      bits_ = other.bits_;
      kind_ = other.kind_;
      other.kind_ = Kind::Nil;
      other.bits_ = 0;
      if (old) Release(old);
    }
    return *this;
  }
  LUA_INLINE ~Value() {
    if (IsHeap()) Release(o_);
  }

  // The same bits with no reference of their own: for a holder that some
  // other place is known to keep alive for as long as it lasts, and that
  // lets go with ClearScalar rather than by release.
  static Value Unowned(const Value& v) { return Value(v.bits_, v.kind_); }

  // Copies other over a value that holds no heap reference (nil or a
  // scalar), so there is nothing to release first.
  LUA_INLINE void AssignOverScalar(const Value& other) {
    if (other.IsHeap()) Retain(other.o_);
    bits_ = other.bits_;
    kind_ = other.kind_;
  }

  // Copies a value that holds no heap reference over one that holds none
  // either: no count to take or let go.
  LUA_INLINE void CopyScalarOverScalar(const Value& scalar) {
    bits_ = scalar.bits_;
    kind_ = scalar.kind_;
  }

  // Copies a value that holds no heap reference: only the one this value
  // held may need letting go.
  LUA_INLINE void AssignFromScalar(const Value& scalar) {
    GcObject* old = IsHeap() ? o_ : nullptr;
    bits_ = scalar.bits_;
    kind_ = scalar.kind_;
    if (old) Release(old);
  }

  // A number or an integer written in place, over a value that may hold a
  // heap reference (let go) or over one that holds none: no value is made
  // to copy from, so a sanitized build keeps no stack slot for one.
  LUA_INLINE void SetNumber(double n) {
    GcObject* old = IsHeap() ? o_ : nullptr;
    n_ = n;
    kind_ = Kind::Number;
    if (old) Release(old);
  }
  LUA_INLINE void SetInteger(int64_t i) {
    GcObject* old = IsHeap() ? o_ : nullptr;
    i_ = i;
    kind_ = Kind::Integer;
    if (old) Release(old);
  }
  LUA_INLINE void SetNumberOverScalar(double n) {
    n_ = n;
    kind_ = Kind::Number;
  }
  LUA_INLINE void SetIntegerOverScalar(int64_t i) {
    i_ = i;
    kind_ = Kind::Integer;
  }

  // A new reference to a heap object written in place, over a value that
  // may hold one (let go afterwards, as an assignment does).
  LUA_INLINE void SetObject(Kind k, GcObject* o) {
    Retain(o);
    GcObject* old = IsHeap() ? o_ : nullptr;
    o_ = o;
    kind_ = k;
    if (old) Release(old);
  }

  // Makes a value that holds no heap reference nil.
  void ClearScalar() {
    kind_ = Kind::Nil;
    bits_ = 0;
  }

  // Makes nil a register of a frame that is ending, whose reference (if
  // any) is let go of by the caller: only the kind is stored. The payload
  // stays behind, unread: the register is written before it is read again,
  // and a nil is told by its kind alone (a stale payload can only make two
  // nils differ in SameBits, whose callers then copy, as for any change).
  void ForgetAsNil() { kind_ = Kind::Nil; }

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::Nil; }
  bool IsInteger() const { return kind_ == Kind::Integer; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsNumeric() const { return kind_ == Kind::Integer || kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsBoolean() const { return kind_ == Kind::Boolean; }
  bool IsTable() const { return kind_ == Kind::Table; }
  bool IsFunction() const { return kind_ == Kind::Function; }
  bool IsList() const { return kind_ == Kind::List; }
  bool IsClosure() const { return kind_ == Kind::Function && o_->type == ObjType::Closure; }
  bool IsHostFunction() const { return kind_ == Kind::Function && o_->type == ObjType::Host; }
  bool IsHeap() const { return (kHeapKinds >> static_cast<unsigned>(kind_)) & 1u; }

  int64_t AsInteger() const { return i_; }
  double AsNumber() const { return n_; }
  double ToDouble() const { return kind_ == Kind::Integer ? static_cast<double>(i_) : n_; }
  bool AsBoolean() const { return b_; }
  uint32_t ArgsBase() const { return static_cast<uint32_t>(bits_ >> 32) & ~kArgsInRegisters; }
  bool ArgsInRegisters() const { return (static_cast<uint32_t>(bits_ >> 32) & kArgsInRegisters) != 0; }
  uint32_t ArgsCount() const { return static_cast<uint32_t>(bits_); }
  StringObject* AsString() const { return reinterpret_cast<StringObject*>(o_); }
  Table* AsTable() const { return reinterpret_cast<Table*>(o_); }
  Closure* AsClosure() const { return reinterpret_cast<Closure*>(o_); }
  HostFunction* AsHost() const { return reinterpret_cast<HostFunction*>(o_); }
  ValueList* AsList() const { return reinterpret_cast<ValueList*>(o_); }
  GcObject* AsObject() const { return o_; }
  // The text of a string value (empty for any other kind).
  std::string_view Text() const;

  // Same kind and same payload bits (identity for heap objects).
  bool SameBits(const Value& o) const { return kind_ == o.kind_ && bits_ == o.bits_; }

 private:
  Value(uint64_t bits, Kind kind) : bits_(bits), kind_(kind) {}

  static constexpr uint32_t kArgsInRegisters = 1u << 31;
  static constexpr unsigned kHeapKinds = (1u << static_cast<unsigned>(Kind::String)) |
                                         (1u << static_cast<unsigned>(Kind::Table)) |
                                         (1u << static_cast<unsigned>(Kind::Function)) |
                                         (1u << static_cast<unsigned>(Kind::List));
  union {
    uint64_t bits_;
    int64_t i_;
    double n_;
    bool b_;
    GcObject* o_;
  };
  Kind kind_;
};

static_assert(sizeof(Value) == 16);

// Raw equality: strings in canonical form, integer and number by value,
// tables and functions by identity. Never charges.
bool EqualValues(const Value& a, const Value& b);

// nil and false are false; everything else is true.
inline bool Truth(const Value& v) {
  return !(v.kind() == Kind::Nil || (v.kind() == Kind::Boolean && !v.AsBoolean()));
}

}  // namespace lua
