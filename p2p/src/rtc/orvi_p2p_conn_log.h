// The connection record: one JSON object per session, written when the
// session fails (closes), telling how it was set up, which paths and
// candidates it used, how long each step took and what each channel moved.
// It goes to the library's log queue, and the async task hands it to the
// log callback in pieces of at most 8191 bytes.
#pragma once

#include <stdint.h>

struct cJSON;
struct RtcSession;

// Largest log queue backlog at which a record is still posted.
#define RTC_CONN_LOG_QUEUE_MAX 102400

// A time of the ms clock as ms since created, -1 for a time never stamped (0).
double rtc_conn_log_time(uint64_t at, uint64_t created);
// The record of a session (worker); null when it cannot be made.
struct cJSON* rtc_conn_log_build(const struct RtcSession* s);
// Builds, prints and posts the record (topic 2) unless the queue is too full.
void rtc_conn_log_post(struct RtcSession* s);
