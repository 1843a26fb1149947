#include "JsonBlockGuard.h"

#include <cjson/cJSON.h>
#include <stdlib.h>

#include <mutex>
#include <unordered_set>

namespace {

constexpr size_t kHeader = 16;

// The blocks cJSON holds; like the SDK's allocator, a release of anything
// else goes to the heap.
// Never destroyed: blocks may still be released while the program exits.
std::mutex& BlocksLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::unordered_set<void*>& Blocks() {
  static auto* blocks = new std::unordered_set<void*>;
  return *blocks;
}

void* GuardedMalloc(size_t size) {
  unsigned char* block = static_cast<unsigned char*>(malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(BlocksLock());
  Blocks().insert(block + kHeader);
  return block + kHeader;
}

void GuardedFree(void* pointer) {
  if (pointer == nullptr) return;
  bool ours;
  {
    std::lock_guard<std::mutex> guard(BlocksLock());
    ours = Blocks().erase(pointer) == 1;
  }
  free(ours ? static_cast<unsigned char*>(pointer) - kHeader : pointer);
}

// Installed before main, so every test of the program runs with it.
const bool hooks_installed = [] {
  cJSON_Hooks hooks{GuardedMalloc, GuardedFree};
  cJSON_InitHooks(&hooks);
  return true;
}();

}  // namespace

bool IsJsonGuardBlock(void* pointer) {
  if (!hooks_installed) return false;
  std::lock_guard<std::mutex> guard(BlocksLock());
  return Blocks().count(pointer) == 1;
}
