// Hand-over of rendered log-sequence lines to the online-log service.
#include "orvi_iot_sdk/log_serv/log_serv.h"

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/log/uni_log.h"

void log_serv_handle_err_log_seq_cb(LogSeq* seq, uint32_t err_time, uint32_t repeat) {
  (void)err_time;
  if (seq == nullptr || repeat % 5 != 0) return;
  char* text = nullptr;
  if (make_log_seq_string(seq, &text) != 0 || text == nullptr) {
    PR_ERR("err log is NULL");
    return;
  }
  log_serv_upload_custom_seq_log(text);
  Free(text);
}

int log_serv_upload_custom_seq_log(const char* text) {
  if (text == nullptr) {
    PR_ERR("seq log is null");
    return OPRT_INVALID_PARM;
  }
  // Sequence lines carry step numbers and states, never keys or tokens.
  PR_NOTICE("seq log:%s", text);
  return OPRT_OK;
}
