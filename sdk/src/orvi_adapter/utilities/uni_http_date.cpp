// HTTP dates (the Last-Modified header of responses) in their three forms:
//   Sun, 06 Nov 1994 08:49:37 GMT   (29 characters)
//   Sun Nov  6 08:49:37 1994        (24 characters)
//   Sunday, 06-Nov-94 08:49:37 GMT  (22 characters behind the first space)
#include <cctype>
#include <cstring>

#include "orvi_adapter/utilities/uni_time.h"

namespace {

// The cast keeps bytes of 128 and above valid for isdigit.
bool digits(const char* p, int count) {
  for (int i = 0; i < count; ++i) {
    if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
  }
  return true;
}

// Assumes the characters were checked with digits first.
int number(const char* p, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) value = value * 10 + (p[i] - '0');
  return value;
}

// "HH:MM:SS" at p.
bool parse_clock(const char* p, struct tm* tm) {
  if (!digits(p, 2) || p[2] != ':' || !digits(p + 3, 2) || p[5] != ':' || !digits(p + 6, 2)) return false;
  tm->tm_hour = number(p, 2);
  tm->tm_min = number(p + 3, 2);
  tm->tm_sec = number(p + 6, 2);
  return true;
}

// uni_month_index returns 12 for no match, so a valid month lies in 0-11.
bool parse_month(const char* p, struct tm* tm) {
  tm->tm_mon = uni_month_index(p);
  return tm->tm_mon < 12;
}

bool parse_imf_fixdate(const char* t, struct tm* tm) {
  // Fixed offsets in "Sun, 06 Nov 1994 08:49:37 GMT": day at 5, month at 8, year at 12, clock at
  // 17, "GMT" at 26. The weekday letters are not checked.
  if (strlen(t) != 29 || t[4] != ' ' || !digits(t + 5, 2) || t[7] != ' ' || t[11] != ' ' ||
      !digits(t + 12, 4) || t[16] != ' ' || t[25] != ' ' || strncmp(t + 26, "GMT", 3) != 0) {
    return false;
  }
  tm->tm_mday = number(t + 5, 2);
  tm->tm_year = number(t + 12, 4) - 1900;
  return parse_month(t + 8, tm) && parse_clock(t + 17, tm);
}

bool parse_asctime(const char* t, struct tm* tm) {
  if (strlen(t) != 24 || t[7] != ' ' || t[10] != ' ' || t[19] != ' ' || !digits(t + 20, 4)) return false;
  // "Sun Nov  6 08:49:37 1994" pads a one-digit day with a space, so the digit sits at 9. A
  // two-digit day fills 8-9.
  if (t[8] == ' ') {
    if (!digits(t + 9, 1)) return false;
    tm->tm_mday = number(t + 9, 1);
  } else {
    if (!digits(t + 8, 2)) return false;
    tm->tm_mday = number(t + 8, 2);
  }
  tm->tm_year = number(t + 20, 4) - 1900;
  return parse_month(t + 4, tm) && parse_clock(t + 11, tm);
}

bool parse_rfc850(const char* t, struct tm* tm) {
  if (strlen(t) < 11) return false;
  // The weekday of any length is skipped up to the first space. What follows, "06-Nov-94 08:49:37
  // GMT", must be exactly 22 characters.
  const char* space = strchr(t, ' ');
  if (space == nullptr) return false;
  const char* d = space + 1;
  if (strlen(d) != 22 || !digits(d, 2) || d[2] != '-' || d[6] != '-' || !digits(d + 7, 2) || d[9] != ' ' ||
      d[18] != ' ' || strcmp(d + 19, "GMT") != 0) {
    return false;
  }
  tm->tm_mday = number(d, 2);
  int year = number(d + 7, 2);
  // A two-digit year below 20 is taken as 20xx: "19" gives 119 (2019), while "94" gives 94 (1994).
  tm->tm_year = year < 20 ? year + 100 : year;
  return parse_month(d + 3, tm) && parse_clock(d + 10, tm);
}

}  // namespace

int uni_month_index(const char* text) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // 12 means no month, for null and for unknown text alike.
  if (text == nullptr) return 12;
  for (int i = 0; i < 12; ++i) {
    // Only the first three characters are compared, with exact case.
    if (strncmp(text, kMonths[i], 3) == 0) return i;
  }
  return 12;
}

uint32_t uni_http_date_to_posix(const char* text) {
  // 0 is the result for every text that cannot be read.
  if (text == nullptr || strlen(text) < 4) return 0;
  struct tm tm;
  memset(&tm, 0, sizeof(tm));
  bool ok;
  // The form is chosen by the fourth character: a comma means the fixed form, a space means the
  // asctime form, and anything else (a longer weekday such as "Sunday,") means the two-digit-year
  // form.
  if (text[3] == ',') {
    ok = parse_imf_fixdate(text, &tm);
  } else if (text[3] == ' ') {
    ok = parse_asctime(text, &tm);
  } else {
    ok = parse_rfc850(text, &tm);
  }
  return ok ? uni_tm_to_posix(&tm) : 0;
}
