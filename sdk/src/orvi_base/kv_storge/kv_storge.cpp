// The kvs_ layer: one mutex around the engine's calls (taken before the
// engine's own), and the SDK's result codes.
#include "orvi_base/kv_storge/kv_storge.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/kv_storge/file/simplekv.h"
#include "orvi_base/log/uni_log.h"

namespace {

// A null value means the layer is not initialised, and every locked call then returns
// OPRT_COM_ERROR without reaching the engine.
std::atomic<MutexHandle> g_kvs_mutex{nullptr};

// Only the engine's -ESRCH becomes not found. Any other non-zero result, whatever its code,
// collapses to OPRT_COM_ERROR.
int read_result(int ret) {
  if (ret == 0) return OPRT_OK;
  return ret == -ESRCH ? OPRT_NOT_FOUND : OPRT_COM_ERROR;
}

// Runs engine calls under the layer's mutex; -1 before init.
template <typename Call>
int locked(Call call) {
  // The handle is loaded once, so the same mutex is both locked and unlocked even if it is swapped
  // out in between.
  MutexHandle mutex = g_kvs_mutex.load();
  if (mutex == nullptr) return OPRT_COM_ERROR;
  LockMutex(mutex);
  int ret = call();
  UnlockMutex(mutex);
  return ret;
}

}  // namespace

int kvs_init(const char* path, const uint8_t* key, uint32_t key_len) {
  MutexHandle mutex = nullptr;
  int ret = CreateMutexAndInit(&mutex);
  if (ret != OPRT_OK) return ret;
  MutexHandle expected = nullptr;
  // When a second init races or repeats, the first stored mutex stays and this one is destroyed.
  // The engine init still runs on every call.
  if (!g_kvs_mutex.compare_exchange_strong(expected, mutex)) DestroyMutex(mutex);
  PR_INFO("Init Kvs With File:%s", path != nullptr ? path : "null");
  return simplekv_init(path, key, key_len);
}

int kvs_uninit(void) {
  // The exchange ensures that only one caller gets the handle to destroy. The engine deinit runs
  // without the layer's lock.
  MutexHandle mutex = g_kvs_mutex.exchange(nullptr);
  if (mutex != nullptr) DestroyMutex(mutex);
  return simplekv_deinit();
}

int kvs_read(const char* key, uint8_t** value, uint32_t* len) {
  if (g_kvs_mutex.load() == nullptr || key == nullptr || value == nullptr || len == nullptr) return OPRT_COM_ERROR;
  // A key that long can never have been stored.
  if (strnlen(key, SIMPLEKV_KEY_LEN_MAX + 1) > SIMPLEKV_KEY_LEN_MAX) return OPRT_NOT_FOUND;
  return read_result(locked([&] { return simplekv_read(key, value, len); }));
}

int kvs_fuzz_read(const char* prefix, uint32_t* index, uint8_t** value, uint32_t* len) {
  return read_result(locked([&] { return simplekv_fuzz_read(prefix, index, value, len); }));
}

int kvs_free_data(uint8_t* data) {
  if (data == nullptr) return OPRT_INVALID_PARM;
  Free(data);
  return OPRT_OK;
}

int kvs_write(const char* key, const uint8_t* value, uint32_t len) {
  return locked([&] {
    uint8_t* old = nullptr;
    uint32_t old_len = 0;
    int ret;
    // The current value is compared first: an identical length and identical bytes skip the engine
    // write. A read that fails, or a null key or value, goes straight to simplekv_write, which
    // sees the arguments as given.
    if (key != nullptr && value != nullptr && simplekv_read(key, &old, &old_len) == 0 && old_len == len &&
        memcmp(old, value, len) == 0) {
      ret = OPRT_OK;
    } else {
      ret = simplekv_write(key, value, len);
    }
    Free(old);
    return ret;
  });
}

int kvs_delete(const char* key) {
  return locked([&] { return simplekv_delete(key); });
}

int kvs_fuzz_delete(const char* prefix) {
  return locked([&] { return simplekv_fuzz_delete(prefix); });
}

int kvs_format(void) {
  return locked([] { return simplekv_format(); });
}

int kvs_factory(void) {
  // Any non-zero engine result becomes OPRT_COM_ERROR.
  return locked([] { return simplekv_factory() == 0 ? OPRT_OK : OPRT_COM_ERROR; });
}
