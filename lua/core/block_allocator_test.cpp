#include "lua/core/block_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace lua {
namespace {

struct Block {
  unsigned char* p;
  size_t bytes;
  unsigned char fill;
};

Block Take(size_t bytes, unsigned char fill) {
  auto* p = static_cast<unsigned char*>(AllocateBlock(bytes));
  std::memset(p, fill, bytes);
  return {p, bytes, fill};
}

// Every byte still holds what was written: no two live blocks overlap.
void ExpectIntact(const Block& b) {
  for (size_t i = 0; i < b.bytes; ++i) ASSERT_EQ(b.p[i], b.fill) << b.bytes << " bytes, byte " << i;
}

TEST(BlockAllocator, EverySizeGetsAnAlignedBlockOfItsOwn) {
  // Each size through the small classes and past them, several blocks of
  // each live at once, freed in an order other than taken and taken again.
  std::vector<Block> live;
  for (int round = 0; round < 2; ++round) {
    for (size_t bytes = 1; bytes <= kLargestSmallBlock + 40; ++bytes) {
      for (int k = 0; k < 5; ++k) {
        live.push_back(Take(bytes, static_cast<unsigned char>(bytes * 5 + k + round)));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(live.back().p) % 8, 0u) << bytes;
      }
    }
    for (const Block& b : live) ExpectIntact(b);
    for (size_t i = 0; i < live.size(); i += 2) FreeBlock(live[i].p, live[i].bytes);
    std::erase_if(live, [&, i = size_t{0}](const Block&) mutable { return i++ % 2 == 0; });
    for (const Block& b : live) ExpectIntact(b);
  }
  for (const Block& b : live) FreeBlock(b.p, b.bytes);
}

TEST(BlockAllocator, FreedSlabsGoBack) {
  ReleaseThreadBlocks();
  const size_t before = SlabsInUse();
  std::vector<void*> blocks;
  for (int i = 0; i < 100000; ++i) blocks.push_back(AllocateBlock(40));
  EXPECT_GE(SlabsInUse(), before + 60);  // 4 MB of 40-byte blocks
  for (void* b : blocks) FreeBlock(b, 40);
  ReleaseThreadBlocks();
  // One emptied slab is kept back for the class.
  EXPECT_LE(SlabsInUse(), before + 1);
}

TEST(BlockAllocator, BlocksMoveBetweenThreads) {
  // Producers take blocks that consumers on other threads check and free,
  // while every thread also takes and frees its own; once all have ended,
  // their kept blocks are back and the slabs with them.
  ReleaseThreadBlocks();
  const size_t before = SlabsInUse();
  constexpr int kThreads = 4;
  constexpr int kBlocks = 20000;
  std::vector<std::vector<Block>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kBlocks; ++i) {
        size_t bytes = 8 + (i * 37 + t) % 200;
        made[t].push_back(Take(bytes, static_cast<unsigned char>(i + t)));
        Block own = Take(bytes, 0xee);
        FreeBlock(own.p, own.bytes);
      }
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (const Block& b : made[(t + 1) % kThreads]) {
        ExpectIntact(b);
        FreeBlock(b.p, b.bytes);
      }
    });
  }
  for (auto& th : threads) th.join();
  // At most the one spare slab per class stays.
  EXPECT_LE(SlabsInUse(), before + kLargestSmallBlock / 8);
}

TEST(BlockAllocator, ZeroedGrowingBlocksStartClearWhateverTheirStorageHeldBefore) {
  // Below and past the size mapped from the system, and aligned to a huge
  // page: each size is first taken, dirtied and freed, so a block that
  // reuses that storage would show the old bytes.
  struct Case {
    size_t bytes;
    size_t alignment;
  };
  const Case cases[] = {
      {24, 16},
      {kMappedFrom / 2, 16},
      {kMappedFrom, 16},
      {kMappedFrom * 3 + 40, 16},
      {size_t{2} << 20, size_t{2} << 20},
      {(size_t{4} << 20) + 8, size_t{2} << 20},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {
      auto* dirty = static_cast<unsigned char*>(AllocateGrowing(c.bytes, c.alignment));
      std::memset(dirty, 0xab, c.bytes);
      FreeGrowing(dirty, c.bytes, c.alignment);
      auto* p = static_cast<unsigned char*>(AllocateZeroedGrowing(c.bytes, c.alignment));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.bytes;
      ASSERT_TRUE(std::all_of(p, p + c.bytes, [](unsigned char b) { return b == 0; })) << c.bytes;
      std::memset(p, 0xcd, c.bytes);
      FreeGrowing(p, c.bytes, c.alignment);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
TEST(BlockAllocatorDeathTest, AddressSanitizerCatchesAnAccessPastABlockOrAfterItsFree) {
  auto* block = static_cast<char*>(AllocateBlock(20));
  volatile char* p = block;
  EXPECT_DEATH(p[20] = 1, "use-after-poison");
  FreeBlock(block, 20);
  EXPECT_DEATH((void)p[0], "use-after-poison");
}
#endif

}  // namespace
}  // namespace lua
