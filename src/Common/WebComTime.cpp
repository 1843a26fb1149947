// Web socket action "SetTime": date format, manual time, NTP server, port,
// cycle and time zone. A value out of its range makes the reply "Fail" and
// keeps the old value; the others are applied. Settings that cannot be
// stored change nothing and answer "Fail".
#include <cJSON.h>

#include <cstdio>
#include <string>

#include "DebugLog.h"
#include "ProgressCom.h"
#include "SecretText.h"
#include "SystemInit.h"
#include "ThreadUtil.h"
#include "TimeTask.h"
#include "WebCom.h"
#include "WebProc.h"
#include "WebUtil.h"
#include "platform/Clock.h"

namespace {
constexpr long kMaxDateFormat = 2;
constexpr long kMaxTimezone = 33;
constexpr long kMaxUpdateCycle = 10080;  // minutes: one week
constexpr long kNtpWaitMs = 500;

// The NTP server goes into chronyd's configuration: a host name or an address.
bool IsServerName(const std::string& text) {
  if (text.empty() || text.size() >= sizeof(UserSetting::NTPServer)) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One number member into a setting field; false when it was given but bad.
template <typename Field>
bool TakeNumber(const cJSON* object, const char* key, long min, long max, Field* field) {
  long value = 0;
  int found = WebJsonInt(object, key, min, max, &value);
  if (found == kWebValueBad) {
    LOG_ERROR("%s out of range, kept %lld", key, static_cast<long long>(*field));
    return false;
  }
  if (found == kWebValueFound) *field = static_cast<Field>(value);
  return true;
}
}  // namespace

int HandleSetTime(const char* json, int reply_socket) {
  LOG_INFO("set time:%s", MaskSecrets(json).c_str());
  cJSON* object = cJSON_Parse(json ? json : "");
  if (!cJSON_IsObject(object)) {
    cJSON_Delete(object);
    SendProgressText(reply_socket, kWebFail);
    return -1;
  }
  UserSetting* setting = GetUserSetting();
  const UserSetting before = *setting;
  bool ok = TakeNumber(object, "DateFormat", 0, kMaxDateFormat, &setting->DateFormat);
  ok &= TakeNumber(object, "SetTimeMode", 0, 1, &setting->SetTimeMode);
  ok &= TakeNumber(object, "NTPServerPort", 1, 65535, &setting->NTPServerPort);
  ok &= TakeNumber(object, "NTPUpdateCycle", 1, kMaxUpdateCycle, &setting->NTPUpdateCycle);
  ok &= TakeNumber(object, "Timezone", 0, kMaxTimezone, &setting->Timezone);
  std::string server;
  int found_server = WebJsonText(object, "NTPServer", &server);
  if (found_server == kWebValueFound && IsServerName(server)) {
    snprintf(setting->NTPServer, sizeof(setting->NTPServer), "%s", server.c_str());
  } else if (found_server != kWebValueAbsent) {
    LOG_ERROR("NTPServer is no server name, kept");
    ok = false;
  }
  // Checked with the zone just taken: the local time must fit the board's
  // 32-bit clock too.
  long time_value = 0;
  int found_time = WebJsonInt(object, "Time", 0, 0x7FFFFFFFL, &time_value);
  if (found_time == kWebValueFound && !IsSettableUtc(time_value)) found_time = kWebValueBad;
  if (found_time == kWebValueBad) {
    LOG_ERROR("Time is no time the clock takes, clock kept");
    ok = false;
  }
  cJSON_Delete(object);

  if (CommitUserSetting(before) != 0) {
    // Nothing was kept, so nothing changes: not the clock either.
    SendProgressText(reply_socket, kWebFail);
    return -1;
  }
  SendProgressText(reply_socket, ok ? kWebSuccess : kWebFail);
  // The NTP thread syncs again with the new settings.
  SetTimeSyncedByNtp(0);
  SleepMs(kNtpWaitMs);
  if (found_time == kWebValueFound && setting->SetTimeMode == 0) {
    time_t before = Plat_Time();
    SetDeviceClockFromUtc(static_cast<time_t>(time_value));
    ShiftWebLoginFiles(static_cast<long>(Plat_Time() - before));
  }
  return ok ? 0 : -1;
}
