// Online-log sequences: recording, freezing on an error and rendering.
#include "orvi_iot_sdk/log_seq/log_seq.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"

namespace {

// The base-service version every rendered line carries.
const char kSeqVersion[] = "30.01";

// Reads the first four bytes of the value as one word. memcpy is used because the value is a byte
// array with no alignment, and the word keeps the byte order the memory has.
uint32_t Word(const LogSeqEntry& e) {
  uint32_t v;
  memcpy(&v, e.value, sizeof(v));
  return v;
}

// Stores the word into the first four value bytes. The builders call it on a zero-filled entry, so
// the other 16 value bytes stay zero.
void PutWord(LogSeqEntry* e, uint32_t v) { memcpy(e->value, &v, sizeof(v)); }

// Renders month, day and time of day in local time, without the year. tm_mon counts from 0, so a
// time in January prints as "01-…".
std::string Stamp(uint32_t posix) {
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  uni_get_local_tm(posix, &tm);
  char text[32];
  snprintf(text, sizeof(text), "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  return text;
}

// Renders one entry as step and value, for example step 3 with INT -5 as "3:-5", with HEX 255 as
// "3:0xff", and with LOG_SEQ_STEP or an unknown type as just "3".
std::string RenderEntry(const LogSeqEntry& e) {
  char text[64];
  switch (e.type) {
    case LOG_SEQ_INT:
      snprintf(text, sizeof(text), "%d:%d", e.step, static_cast<int32_t>(Word(e)));
      break;
    case LOG_SEQ_HEX:
      snprintf(text, sizeof(text), "%d:0x%x", e.step, Word(e));
      break;
    case LOG_SEQ_TIME:
      snprintf(text, sizeof(text), "%d:%s", e.step, Stamp(Word(e)).c_str());
      break;
    case LOG_SEQ_TEXT:
      // At most the field's 20 bytes: a full text has no terminator.
      snprintf(text, sizeof(text), "%d:%.*s", e.step, LOG_SEQ_VALUE_LEN, reinterpret_cast<const char*>(e.value));
      break;
    default:
      snprintf(text, sizeof(text), "%d", e.step);
      break;
  }
  return text;
}

// Shared body of both inserts, with mode choosing between recording and freezing. Once frozen,
// both kinds of insert are refused until clear_log_seq.
int __insert_log_seq(LogSeq* seq, const LogSeqEntry* entry, uint8_t mode) {
  if (seq == nullptr || entry == nullptr) return OPRT_INVALID_PARM;
  LockMutex(seq->mutex);
  if (seq->state == LOG_SEQ_FROZEN) {
    UnlockMutex(seq->mutex);
    return LOG_SEQ_ERR_FROZEN;
  }
  if (mode == LOG_SEQ_RECORDING && seq->count > 0) {
    // The newest entry is the slot before wr_idx. Adding LOG_SEQ_ENTRY_MAX - 1 keeps the index
    // from going below zero, so wr_idx 0 gives slot 9.
    LogSeqEntry& newest = seq->entries[(seq->wr_idx + LOG_SEQ_ENTRY_MAX - 1) % LOG_SEQ_ENTRY_MAX];
    if (newest.step == entry->step && newest.type == entry->type) {
      memcpy(newest.value, entry->value, sizeof(newest.value));
      UnlockMutex(seq->mutex);
      return OPRT_OK;
    }
  }
  // An error entry is written at wr_idx without advancing it, so it stays at the write index.
  // make_log_seq_string relies on this to end the trace with the error.
  seq->entries[seq->wr_idx] = *entry;
  seq->state = mode;
  // The count stops at 10, while the ring keeps overwriting its oldest slot.
  if (seq->count < LOG_SEQ_ENTRY_MAX) ++seq->count;
  if (mode == LOG_SEQ_RECORDING) {
    seq->wr_idx = static_cast<uint8_t>((seq->wr_idx + 1) % LOG_SEQ_ENTRY_MAX);
    UnlockMutex(seq->mutex);
    return OPRT_OK;
  }
  seq->err_time = uni_get_posix_time();
  // The whole entry is compared, reserved and padding bytes included. An equal error at repeat 255
  // falls to the else branch and starts the count again at 0.
  if (memcmp(&seq->last_err, entry, sizeof(*entry)) == 0 && seq->repeat < 255) {
    ++seq->repeat;
  } else {
    seq->repeat = 0;
    seq->last_err = *entry;
  }
  // The callback and its arguments are copied under the lock, and the callback runs after the
  // unlock. log_serv's callbacks call make_log_seq_string, which takes this same mutex.
  LogSeqCb cb = seq->cb;
  uint32_t err_time = seq->err_time;
  uint32_t repeat = seq->repeat;
  UnlockMutex(seq->mutex);
  if (cb != nullptr) cb(seq, err_time, repeat);
  return OPRT_OK;
}

}  // namespace

// The zero fill leaves a terminator after a name of up to 15 characters and makes the state
// LOG_SEQ_EMPTY.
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
  memset(&seq->last_err, 0xFF, 4);   // step and type 255 with unused bytes set: no real entry equals it
  *out = seq;
  return OPRT_OK;
}

void destroy_log_seq(LogSeq* seq) {
  if (seq == nullptr) return;
  DestroyMutex(seq->mutex);
  Free(seq);
}

// Only the ring bookkeeping is reset. Entries stay in memory but are hidden by count 0, and
// last_err and repeat survive, so an identical error after the clear still raises the repeat
// count.
int clear_log_seq(LogSeq* seq) {
  if (seq == nullptr) return OPRT_INVALID_PARM;
  LockMutex(seq->mutex);
  seq->err_time = 0;
  seq->state = LOG_SEQ_EMPTY;
  seq->wr_idx = 0;
  seq->count = 0;
  UnlockMutex(seq->mutex);
  return OPRT_OK;
}

int insert_log_seq(LogSeq* seq, const LogSeqEntry* entry) { return __insert_log_seq(seq, entry, LOG_SEQ_RECORDING); }

int insert_error_log_seq(LogSeq* seq, const LogSeqEntry* entry) { return __insert_log_seq(seq, entry, LOG_SEQ_FROZEN); }

int make_log_seq_string(LogSeq* seq, char** out) {
  if (seq == nullptr || out == nullptr) return OPRT_INVALID_PARM;
  LockMutex(seq->mutex);
  if (seq->state != LOG_SEQ_FROZEN) {
    UnlockMutex(seq->mutex);
    return LOG_SEQ_ERR_NOT_FROZEN;
  }
  // Header example: "name | 30.01 | ", then time and repeat count for most sequences.
  std::string text = std::string(seq->name) + " | " + kSeqVersion + " | ";
  // The provisioning sequences carry no time and no repeat count.
  if (strcmp(seq->name, "ap_cfg") != 0 && strcmp(seq->name, "smt_cfg") != 0) {
    text += Stamp(seq->err_time) + " | erc:" + std::to_string(seq->repeat) + " | ";
  }
  text += "[";
  // Oldest first: with a full ring the one after the write index, else from 0
  // up to the write index (the error entry sits at it).
  uint8_t first = seq->count >= LOG_SEQ_ENTRY_MAX ? static_cast<uint8_t>((seq->wr_idx + 1) % LOG_SEQ_ENTRY_MAX) : 0;
  // Example: three recordings at slots 0–2 and an error at slot 3 give first 0 and n 4. With a
  // full ring and wr_idx 5, the slots run 6…9 and then 0…5, ending on the error.
  uint8_t n = seq->count >= LOG_SEQ_ENTRY_MAX ? LOG_SEQ_ENTRY_MAX : static_cast<uint8_t>(seq->wr_idx + 1);
  for (uint8_t i = 0; i < n; ++i) {
    if (i > 0) text += " | ";
    text += RenderEntry(seq->entries[(first + i) % LOG_SEQ_ENTRY_MAX]);
  }
  text += "]";
  UnlockMutex(seq->mutex);
  // The cut happens after the lock is released and can fall inside an entry or drop the closing
  // bracket.
  if (text.size() > LOG_SEQ_TEXT_MAX) text.resize(LOG_SEQ_TEXT_MAX);
  char* copy = static_cast<char*>(Malloc(text.size() + 1));
  if (copy == nullptr) return OPRT_MALLOC_FAILED;
  memcpy(copy, text.c_str(), text.size() + 1);
  *out = copy;
  return OPRT_OK;
}

// The entry is zero-filled so reserved and unused value bytes compare equal in the repeat check.
LogSeqEntry log_seq_entry(uint8_t step) {
  LogSeqEntry e;
  memset(&e, 0, sizeof(e));
  e.step = step;
  e.type = LOG_SEQ_STEP;
  return e;
}

LogSeqEntry log_seq_entry_int(uint8_t step, int32_t value) {
  LogSeqEntry e = log_seq_entry(step);
  e.type = LOG_SEQ_INT;
  PutWord(&e, static_cast<uint32_t>(value));
  return e;
}

LogSeqEntry log_seq_entry_hex(uint8_t step, uint32_t value) {
  LogSeqEntry e = log_seq_entry(step);
  e.type = LOG_SEQ_HEX;
  PutWord(&e, value);
  return e;
}

LogSeqEntry log_seq_entry_time(uint8_t step, uint32_t posix) {
  LogSeqEntry e = log_seq_entry(step);
  e.type = LOG_SEQ_TIME;
  PutWord(&e, posix);
  return e;
}

LogSeqEntry log_seq_entry_text(uint8_t step, const char* text) {
  LogSeqEntry e = log_seq_entry(step);
  e.type = LOG_SEQ_TEXT;
  // At most 20 bytes are copied. A shorter text ends at the zeros the base builder left.
  if (text != nullptr) memcpy(e.value, text, strnlen(text, LOG_SEQ_VALUE_LEN));
  return e;
}

void log_seq_note_int(LogSeq* seq, uint8_t step, int32_t value) {
  if (seq == nullptr) return;
  LogSeqEntry entry = log_seq_entry_int(step, value);
  insert_log_seq(seq, &entry);
}

void log_seq_note_error_int(LogSeq* seq, uint8_t step, int32_t value) {
  if (seq == nullptr) return;
  LogSeqEntry entry = log_seq_entry_int(step, value);
  // A sequence still frozen from an earlier error is cleared and the error inserted again. Because
  // repeat and last_err survive the clear, the second insert counts the repeat.
  if (insert_error_log_seq(seq, &entry) == LOG_SEQ_ERR_FROZEN) {
    clear_log_seq(seq);
    insert_error_log_seq(seq, &entry);
  }
}
