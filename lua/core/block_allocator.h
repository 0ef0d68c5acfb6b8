// Small blocks for the engine's heap objects, in size classes 8 bytes
// apart, carved from 64 KiB slabs with no header per block.
//
// malloc puts a word before every block and rounds to 16 bytes, so a short
// string (a 24-byte header and a few bytes of text) took a 48-byte block;
// here it takes the 32 it needs. No packaged allocator links into the
// static luarun, so the engine keeps its own for these objects.
//
// Thread rules: every function may be called from any thread at any time,
// and a block may be freed on another thread than the one that took it
// (an execution moves between threads, and its strings with it). Each
// thread keeps a few free blocks per class of its own; the slabs and
// their free lists sit behind one lock per class, taken once per batch.
// A slab whose blocks are all free goes back to the system, and a thread
// gives its kept blocks back as it ends.
#pragma once

#include <cstddef>

namespace lua {

// Blocks up to this size come from the slabs; larger ones from operator new.
constexpr size_t kLargestSmallBlock = 256;

// A block of at least bytes, aligned to 8 (bytes > 0).
void* AllocateBlock(size_t bytes);
// Frees a block of AllocateBlock, given the same size it was asked for.
void FreeBlock(void* block, size_t bytes);

// Storage that grows by moving to a block twice the size (a table's parts,
// a string pool's slots): blocks from kMappedFrom bytes on are mapped from
// the system and unmapped when freed, so what a growth leaves behind goes
// back at once. From malloc they stayed in its heap, several megabytes at
// the peak of a script filling a few large tables, since malloc raises its
// own mapping threshold past every large block it frees.
constexpr size_t kMappedFrom = size_t{128} << 10;
// The system's huge page: a block aligned to it may be given in huge pages.
constexpr size_t kHugePage = size_t{2} << 20;
// A block of at least bytes, aligned to 16; to alignment (a power of two)
// where that is larger, for a block that is to sit in huge pages.
void* AllocateGrowing(size_t bytes, size_t alignment = 16);
// The same block with every byte zero, for storage that must start
// cleared (a string pool's slots). A mapped block is zero as the system
// gives it, so it is not written over: its pages are asked for in one
// call rather than taken one fault at a time by a clearing pass, and one
// aligned to a huge page is asked for in huge pages.
void* AllocateZeroedGrowing(size_t bytes, size_t alignment = 16);
// Frees a block of AllocateGrowing, given the same size and alignment.
void FreeGrowing(void* block, size_t bytes, size_t alignment = 16);

// For tests and the benchmark: slabs held from the system now.
size_t SlabsInUse();
// Gives this thread's kept free blocks back to the shared slabs.
void ReleaseThreadBlocks();

}  // namespace lua
