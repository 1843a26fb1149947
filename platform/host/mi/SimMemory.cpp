// Media memory of the simulated SoC.
#include "SimMemory.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {
struct Block {
  void* memory;
  size_t size;
  // Owned blocks come from SimMemAlloc and are freed by SimMemFree; registered ones only lose
  // their address.
  bool owned;
};

std::mutex memory_lock;
// Never destroyed: picture threads may still use it when the process ends.
std::map<uint64_t, Block>& blocks = *new std::map<uint64_t, Block>();
// Addresses only grow and are never reused, so a stale address finds no block or a later one,
// never a reused one.
uint64_t next_address = 0x20000000;

uint64_t AddLocked(void* memory, size_t size, bool owned) {
  uint64_t phy = next_address;
  // Rounded up to 64 KiB: a 100-byte block takes 0x10000, and with the gap the next block starts
  // 0x20000 later.
  next_address += (size + 0xFFFF) & ~static_cast<uint64_t>(0xFFFF);
  next_address += 0x10000;  // a gap, so that overruns do not land in the next block
  blocks[phy] = Block{memory, size, owned};
  return phy;
}
}  // namespace

uint64_t SimMemAlloc(size_t size) {
  if (size == 0) return 0;
  // aligned_alloc wants a size that is a multiple of the alignment, hence rounding up to 64.
  void* memory = aligned_alloc(64, (size + 63) & ~static_cast<size_t>(63));
  if (memory == nullptr) return 0;
  memset(memory, 0, size);
  std::lock_guard<std::mutex> guard(memory_lock);
  return AddLocked(memory, size, true);
}

int SimMemFree(uint64_t phy) {
  std::lock_guard<std::mutex> guard(memory_lock);
  auto found = blocks.find(phy);
  // Registered memory is refused as well: it is not the simulation's to free.
  if (found == blocks.end() || !found->second.owned) return -1;
  free(found->second.memory);
  blocks.erase(found);
  return 0;
}

uint64_t SimMemRegister(void* memory, size_t size) {
  std::lock_guard<std::mutex> guard(memory_lock);
  return AddLocked(memory, size, false);
}

void SimMemUnregister(uint64_t phy) {
  std::lock_guard<std::mutex> guard(memory_lock);
  auto found = blocks.find(phy);
  // Owned blocks are left alone; they go through SimMemFree.
  if (found != blocks.end() && !found->second.owned) blocks.erase(found);
}

void* SimMemLookup(uint64_t phy, size_t size) {
  std::lock_guard<std::mutex> guard(memory_lock);
  // The block starting at or below phy; the bounds check then rejects addresses in the gap after
  // it.
  auto after = blocks.upper_bound(phy);
  if (after == blocks.begin()) return nullptr;
  auto block = std::prev(after);
  uint64_t offset = phy - block->first;
  if (offset > block->second.size || size > block->second.size - offset) return nullptr;
  return static_cast<uint8_t*>(block->second.memory) + offset;
}
