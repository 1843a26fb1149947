// The online-log service's side that log sequences report to: the error
// callback most sequences use and the hand-over of a rendered sequence line.
// Until the service uploads over the command link, a handed-over line goes to
// the SDK log.
#pragma once

#include <cstdint>

#include "orvi_iot_sdk/log_seq/log_seq.h"

// LogSeqCb of most sequences: on repeat counts 0, 5, 10, ... renders the
// frozen sequence and hands the line on; other counts are ignored.
void log_serv_handle_err_log_seq_cb(LogSeq* seq, uint32_t err_time, uint32_t repeat);
// Hands a rendered sequence line to the service. 0, or -2 for a null text.
int log_serv_upload_custom_seq_log(const char* text);
