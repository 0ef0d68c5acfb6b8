/*
 * Tests that the policy holder starts empty, keeps its contents apart from its callers' copies,
 * and stays whole while threads race. A fake store with a settable result drives the loader
 * through success and failure. The last test runs a writer thread against a reading loop until the
 * writer sets a stop flag.
 */
#include "internal/pathpolicy/policy_holder.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace pathpolicy {
namespace {

struct FakeStore : PolicyStore {
  base::Result<TrellanPolicy> result;
  base::Result<TrellanPolicy> ReadPolicy() override { return result; }
};

TEST(PolicyHolderTest, StartsEmptyAndCopiesInAndOut) {
  PolicyHolder h;
  EXPECT_TRUE(h.AllowedIOPaths().empty());
  EXPECT_EQ(h.Snapshot(), TrellanPolicy{});

  TrellanPolicy pushed{{"/data"}, {"/bin/true"}};
  h.Replace(pushed);
  pushed.AllowedIOPaths.push_back("/etc");
  EXPECT_EQ(h.AllowedIOPaths(), std::vector<std::string>{"/data"});

  auto got = h.AllowedIOPaths();
  got.push_back("/etc");
  auto snap = h.Snapshot();
  snap.AllowedExecBinaries.clear();
  EXPECT_EQ(h.Snapshot(), (TrellanPolicy{{"/data"}, {"/bin/true"}}));
}

TEST(PolicyHolderTest, LoadFromStore) {
  PolicyHolder h;
  FakeStore store;
  // A null argument counts as success with nothing to do, not as an error.
  EXPECT_TRUE(LoadPolicyFromStore(nullptr, &store).has_value());
  EXPECT_TRUE(LoadPolicyFromStore(&h, nullptr).has_value());

  store.result = TrellanPolicy{{"/data"}, {}};
  ASSERT_TRUE(LoadPolicyFromStore(&h, &store).has_value());
  EXPECT_EQ(h.AllowedIOPaths(), std::vector<std::string>{"/data"});

  // A damaged stored policy: the error comes back and the holder keeps its policy.
  store.result = std::unexpected(base::Error("decrypt policy: bad tag"));
  auto st = LoadPolicyFromStore(&h, &store);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "decrypt policy: bad tag");
  EXPECT_EQ(h.AllowedIOPaths(), std::vector<std::string>{"/data"});
}

// Readers racing a writer see one whole policy or the other, never a mix.
TEST(PolicyHolderTest, ReadersNeverSeeAHalfReplacedPolicy) {
  PolicyHolder h;
  // The list lengths are 2 and 1 in a but 1 and 2 in b, so a mix would have 2 and 2 or 1 and 1 and
  // equal neither.
  const TrellanPolicy a{{"/a", "/a"}, {"/a"}};
  const TrellanPolicy b{{"/b"}, {"/b", "/b"}};
  h.Replace(a);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    // The holder starts with a and i = 0 stores b, so each call really changes the policy.
    for (int i = 0; i < 5000; ++i) h.Replace(i % 2 ? a : b);
    stop = true;
  });
  while (!stop) {
    TrellanPolicy s = h.Snapshot();
    ASSERT_TRUE(s == a || s == b);
  }
  writer.join();
}

}  // namespace
}  // namespace pathpolicy
