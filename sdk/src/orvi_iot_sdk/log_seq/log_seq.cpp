// Creation and release of online-log sequences.
#include "orvi_iot_sdk/log_seq/log_seq.h"

#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/log/uni_log.h"

int create_log_seq(const char* name, LogSeqCb cb, LogSeq** out) {
  if (name == nullptr || cb == nullptr || out == nullptr) return OPRT_INVALID_PARM;
  size_t len = strlen(name);
  if (len > LOG_SEQ_NAME_MAX) {
    PR_ERR("strlen(ls_name):%d is too long,the max len is %d", static_cast<int>(len), LOG_SEQ_NAME_MAX);
    return OPRT_INVALID_PARM;
  }
  auto* seq = static_cast<LogSeq*>(Malloc(sizeof(LogSeq)));
  if (seq == nullptr) return OPRT_MALLOC_FAILED;
  memset(seq, 0, sizeof(*seq));
  int ret = CreateMutexAndInit(&seq->mutex);
  if (ret != OPRT_OK) {
    Free(seq);
    return ret;
  }
  memcpy(seq->name, name, len);
  seq->cb = cb;
  memset(&seq->last_err, 0xFF, 4);   // step and type -1: no real entry equals it
  *out = seq;
  return OPRT_OK;
}

void destroy_log_seq(LogSeq* seq) {
  if (seq == nullptr) return;
  DestroyMutex(seq->mutex);
  Free(seq);
}
