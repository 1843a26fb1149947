// The cloud SDK's own clock: the server time as last set, advanced by the
// monotonic clock, with the cloud's time-zone offset and summer-time ranges.
// Timers, log stamps, request signing and event times read it. The device's
// wall clock is neither read nor set here.
#pragma once

#include <cstdint>
#include <ctime>

// One summer-time range in posix seconds, both ends inclusive.
struct SumTimeRange {
  uint32_t start;
  uint32_t end;
};

#define SUM_TIME_TABLE_MAX 6

// Once (0 when done already): posix time 0 from now on, no zone, no summer time.
int uni_time_init(void);
// Back to that state (not synced, no zone, no summer time); for tests.
void uni_time_reset(void);
uint64_t uni_get_mono_ms(void);
uint32_t uni_get_posix_time(void);
uint64_t uni_get_posix_time_ms(void);
// A value up to 5 s behind the current time changes nothing; otherwise the
// clock takes it. Mark 1 records that the time came from the server. 0.
int uni_set_posix_time(uint32_t posix, int mark);
// 0 when the time was synced from the server and a zone was set; -1 otherwise.
int uni_is_time_synced(void);
// Uptime from the monotonic clock; either out may be null. 0.
int uni_get_system_time(uint32_t* sec, uint32_t* ms);

// Broken-down time: only the first seven fields of struct tm are used
// (seconds to weekday); the others are zeroed. Nonzero on success.
int uni_posix_to_tm(uint32_t posix, struct tm* out);
// UTC posix seconds of a broken-down time (years from 1970 on); 0 for a month
// outside 0..11.
uint32_t uni_tm_to_posix(const struct tm* tm);
// 0, -1 on failure, -ENOENT for null.
int uni_get_utc_tm(struct tm* out);

// "+hh:mm", "-hh:mm" or "hh:mm"; 0, or -ENOENT when it does not read.
int uni_set_time_zone(const char* zone);
// The zone offset in seconds (0 until a zone is set). 0; -ENOENT for null.
int uni_get_zone_offset(int32_t* offset);
// Keeps up to 6 ranges; a null table or count 0 clears the table. 0.
int uni_set_summer_time_table(const SumTimeRange* table, uint32_t count);
int uni_is_summer_time(uint32_t posix);
int uni_is_summer_time_now(void);
// Local time of posix (0 = now): zone offset, plus 3600 s when summer time
// applies now. 0, -1, -ENOENT for null.
int uni_get_local_tm(uint32_t posix, struct tm* out);
int uni_get_local_tm_now(struct tm* out);
// Now plus 3600 s when summer time applies, without zone offset.
int uni_get_dst_tm(struct tm* out);
uint32_t uni_get_posix_time_dst(void);

// Posix seconds of an HTTP date in one of the three forms of RFC 7231
// (IMF-fixdate, asctime, RFC 850); 0 when the text is none of them.
uint32_t uni_http_date_to_posix(const char* text);
// "Jan" ... "Dec" give 0-11, anything else 12.
int uni_month_index(const char* text);
