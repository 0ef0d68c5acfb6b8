#include "dunmarrow/src/actor/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace dunmarrow::actor {
namespace {

// Small and plain: kept inside the payload.
struct Tick {
  int32_t n = 0;
  std::string HashKey() const { return "tick-" + std::to_string(n); }
  std::string SchemaVersion() const { return "v2"; }
};

// Owns memory: kept in a shared box.
struct Reading {
  std::string name;
  std::string HashKey() const { return name; }
};

// Plain but larger than the inline room.
struct Wide {
  int64_t a[4] = {1, 2, 3, 4};
};

// Copies, moves and assignments between payloads of every storage keep the
// value, its type and what the type offers, and leave a moved-from payload
// empty rather than half-alive.
TEST(Payload, EveryStorageSurvivesCopyMoveAndAssign) {
  const std::vector<std::pair<const char*, Payload>> cases = {
      {"inline int", Payload(int64_t{42})},
      {"inline struct", Payload(Tick{7})},
      {"boxed", Payload(Reading{"temp"})},
      {"boxed wide", Payload(Wide{})},
  };
  auto check = [](const Payload& p, const char* label) {
    if (const auto* v = p.As<int64_t>()) {
      EXPECT_EQ(*v, 42) << label;
      EXPECT_EQ(p.TypeName(), "long") << label;
      EXPECT_EQ(p.HashKey(), std::nullopt) << label;
      EXPECT_EQ(p.SchemaVersion(), "v1") << label;
    } else if (const auto* t = p.As<Tick>()) {
      EXPECT_EQ(t->n, 7) << label;
      EXPECT_EQ(p.HashKey(), "tick-7") << label;
      EXPECT_EQ(p.SchemaVersion(), "v2") << label;
      EXPECT_EQ(p.TypeName(), "dunmarrow::actor::(anonymous namespace)::Tick") << label;
    } else if (const auto* r = p.As<Reading>()) {
      EXPECT_EQ(r->name, "temp") << label;
      EXPECT_EQ(p.HashKey(), "temp") << label;
    } else if (const auto* w = p.As<Wide>()) {
      EXPECT_EQ(w->a[3], 4) << label;
    } else {
      ADD_FAILURE() << label << ": lost its value";
    }
    EXPECT_EQ(p.As<double>(), nullptr) << label;
  };
  for (const auto& [label, original] : cases) {
    check(original, label);
    Payload copy = original;
    check(copy, label);
    Payload moved = std::move(copy);
    check(moved, label);
    EXPECT_TRUE(copy.empty()) << label;  // NOLINT(bugprone-use-after-move): moved-from is defined
    // Assignment over each other storage kind, both ways.
    for (const auto& [other_label, other] : cases) {
      Payload target = other;
      target = original;
      check(target, label);
      Payload from = other;
      target = std::move(from);
      check(target, other_label);
      EXPECT_TRUE(from.empty()) << other_label;  // NOLINT(bugprone-use-after-move)
    }
    Payload self = original;
    self = *&self;
    check(self, label);
  }
}

TEST(Payload, BoxedValuesAreSharedByCopies) {
  Payload a(Reading{"x"});
  Payload b = a;
  EXPECT_EQ(a.As<Reading>(), b.As<Reading>());
}

TEST(Payload, EmptyAnswersNothing) {
  Payload p;
  EXPECT_TRUE(p.empty());
  EXPECT_FALSE(p);
  EXPECT_EQ(p.As<int64_t>(), nullptr);
  EXPECT_EQ(p.TypeName(), "");
  EXPECT_EQ(p.HashKey(), std::nullopt);
  EXPECT_EQ(p.SchemaVersion(), "v1");
  Payload copy = p;
  EXPECT_TRUE(copy.empty());
}

}  // namespace
}  // namespace dunmarrow::actor
