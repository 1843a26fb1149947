// Online-log sequences: short traces of numbered steps that a module records
// and that freeze on an error. The error callback renders the frozen trace as
// one line for the online-log service; the owner then clears the sequence to
// record again.
#pragma once

#include <cstdint>

#include "orvi_adapter/system/uni_mutex.h"

#define LOG_SEQ_NAME_MAX 15
#define LOG_SEQ_ENTRY_MAX 10
#define LOG_SEQ_TEXT_MAX 241  // rendered text, cut there
#define LOG_SEQ_VALUE_LEN 20

#define LOG_SEQ_ERR_FROZEN (-1200)
#define LOG_SEQ_ERR_NOT_FROZEN (-1201)

// Value types of an entry.
enum { LOG_SEQ_STEP = 0, LOG_SEQ_INT = 1, LOG_SEQ_HEX = 2, LOG_SEQ_TIME = 3, LOG_SEQ_TEXT = 4 };

// One step: number, value type and the value (an i32/u32 or a posix time in
// the first four bytes, little-endian as in memory, or a text of at most 20
// bytes, not terminated when it fills them).
struct LogSeqEntry {
  uint8_t step;
  uint8_t type;
  uint8_t reserved[2];
  uint8_t value[LOG_SEQ_VALUE_LEN];
};

struct LogSeq;
typedef void (*LogSeqCb)(LogSeq* seq, uint32_t err_time, uint32_t repeat);

enum { LOG_SEQ_EMPTY = 0, LOG_SEQ_RECORDING = 1, LOG_SEQ_FROZEN = 2 };

struct LogSeq {
  char name[LOG_SEQ_NAME_MAX + 1];
  uint32_t err_time;
  MutexHandle mutex;
  LogSeqCb cb;
  uint32_t repeat;
  LogSeqEntry last_err;   // starts with bytes no real entry has
  uint8_t state;          // LOG_SEQ_EMPTY, _RECORDING, _FROZEN
  uint8_t wr_idx;
  uint8_t count;
  LogSeqEntry entries[LOG_SEQ_ENTRY_MAX];
};

// 0 and the sequence; -2 for null arguments or a name longer than 15
// characters; -3 out of memory; the mutex error.
int create_log_seq(const char* name, LogSeqCb cb, LogSeq** out);
void destroy_log_seq(LogSeq* seq);
// Empties the sequence (error time, state, index and count to 0); the repeat
// count and the last error stay. 0 or -2.
int clear_log_seq(LogSeq* seq);
// A recording entry: overwrites the newest entry when it has the same step and
// type, else appends. 0, -2, or -1200 while frozen.
int insert_log_seq(LogSeq* seq, const LogSeqEntry* entry);
// An error entry: appended, the sequence freezes, the error time is now and
// the repeat count grows when the entry equals the last error (else it starts
// at 0); then the callback runs outside the lock. 0, -2 or -1200.
int insert_error_log_seq(LogSeq* seq, const LogSeqEntry* entry);
// The frozen sequence as one line of at most 241 characters (Malloc'd, the
// caller frees it with Free). 0, -2, -1201 not frozen, -3.
int make_log_seq_string(LogSeq* seq, char** out);

// Entry builders.
LogSeqEntry log_seq_entry(uint8_t step);
LogSeqEntry log_seq_entry_int(uint8_t step, int32_t value);
LogSeqEntry log_seq_entry_hex(uint8_t step, uint32_t value);
LogSeqEntry log_seq_entry_time(uint8_t step, uint32_t posix);
// The text is cut at 20 bytes.
LogSeqEntry log_seq_entry_text(uint8_t step, const char* text);

// A recording entry with an int value; nothing for a null sequence.
void log_seq_note_int(LogSeq* seq, uint8_t step, int32_t value);
// An error entry with an int value; when the sequence is still frozen from an
// earlier error (already reported through the callback) it is cleared and the
// entry starts a fresh trace. Nothing for a null sequence.
void log_seq_note_error_int(LogSeq* seq, uint8_t step, int32_t value);
