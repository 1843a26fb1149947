// Online-log sequences: short traces of numbered steps that a module records
// and that freeze on an error, to be rendered and uploaded by the online-log
// service. Only creation lives here so far; recording, rendering and the
// service belong to the cloud link.
#pragma once

#include <cstdint>

#include "orvi_adapter/system/uni_mutex.h"

#define LOG_SEQ_NAME_MAX 15
#define LOG_SEQ_ENTRY_MAX 10

// One step: number, value type (0 step only, 1 integer, 2 hex, 3 time, 4 text)
// and the value.
struct LogSeqEntry {
  uint8_t step;
  uint8_t type;
  uint8_t reserved[2];
  uint8_t value[20];
};

struct LogSeq;
typedef void (*LogSeqCb)(LogSeq* seq, uint32_t err_time, uint32_t repeat);

struct LogSeq {
  char name[LOG_SEQ_NAME_MAX + 1];
  uint32_t err_time;
  MutexHandle mutex;
  LogSeqCb cb;
  uint32_t repeat;
  LogSeqEntry last_err;   // starts with bytes no real entry has
  uint8_t state;          // 0 empty, 1 recording, 2 frozen
  uint8_t wr_idx;
  uint8_t count;
  LogSeqEntry entries[LOG_SEQ_ENTRY_MAX];
};

// 0 and the sequence; -2 for null arguments or a name longer than 15
// characters; -3 out of memory; the mutex error.
int create_log_seq(const char* name, LogSeqCb cb, LogSeq** out);
void destroy_log_seq(LogSeq* seq);
