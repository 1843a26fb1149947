// Reference-counted data records.
#include "orvi_base/sys_serv/rfc_data.h"

#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"

RefCountedData* cr_rfc_data(void* data, size_t len, int copy, uint32_t init_ref) {
  if (data == nullptr || len == 0) return nullptr;
  // With copy 1 the payload sits right after the record in one allocation, e.g. len 16 gives
  // sizeof(RefCountedData) + 16 bytes; any other copy value allocates the record alone.
  size_t size = sizeof(RefCountedData) + (copy == 1 ? len : 0);
  auto* rfc = static_cast<RefCountedData*>(Malloc(size));
  if (rfc == nullptr) return nullptr;
  if (CreateMutexAndInit(&rfc->mutex) != OPRT_OK) {
    Free(rfc);
    return nullptr;
  }
  rfc->copied = copy == 1 ? 1 : 0;
  rfc->ref = init_ref;
  rfc->len = len;
  if (rfc->copied) {
    // rfc + 1 is the first byte past the record, where the extra len bytes were allocated.
    rfc->data = rfc + 1;
    memcpy(rfc->data, data, len);
  } else {
    rfc->data = data;
  }
  return rfc;
}

int rfc_data_add_ref(RefCountedData* rfc) {
  if (rfc == nullptr) return OPRT_INVALID_PARM;
  LockMutex(rfc->mutex);
  rfc->ref++;
  UnlockMutex(rfc->mutex);
  return OPRT_OK;
}

int rfc_data_destroy(RefCountedData* rfc) {
  if (rfc == nullptr) return OPRT_INVALID_PARM;
  DestroyMutex(rfc->mutex);
  // A copied payload goes with the record; otherwise the caller's pointer is freed separately, so
  // it must come from Malloc.
  if (!rfc->copied) Free(rfc->data);
  Free(rfc);
  return OPRT_OK;
}

int rfc_data_release(RefCountedData* rfc) {
  if (rfc == nullptr) return OPRT_INVALID_PARM;
  LockMutex(rfc->mutex);
  // The count never goes below 0. With init_ref 0, one release leaves it at 0 and still destroys
  // the record.
  if (rfc->ref > 0) rfc->ref--;
  bool last = rfc->ref == 0;
  UnlockMutex(rfc->mutex);
  // Called after unlocking because destroy deletes this same mutex.
  if (last) rfc_data_destroy(rfc);
  return OPRT_OK;
}
