// The alarm thread, its settings and the decision of each cycle.
#include "AlarmProc.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "Audio.h"
#include "Common/DebugLog.h"
#include "Common/Global.h"
#include "Common/ThreadUtil.h"
#include "Common/TimeTask.h"
#include "HumanDetect.h"
#include "IRManage.h"
#include "MotionDetect.h"
#include "Peripheral/LedControl.h"
#include "mi/mi_sys.h"
#include "mp4Encode.h"
#include "orvi/OrviCloud.h"

namespace {
constexpr uint32_t kToolAlarmHoldTicks = 500;  // 5 s
constexpr int kHumanMissLimit = 20;
constexpr int kHumanRecheckMisses = 11;
constexpr int kDetectResultPerson = 1;
constexpr int kDetectResultFilterOff = 2;

std::atomic<int> run_flag{0};
std::atomic<int> restart_flag{0};
std::atomic<int> start_count{0};
pthread_t alarm_thread;
bool thread_started = false;
// The main loop restarts the thread while a shutdown may stop it: one at a time,
// so a thread is never joined twice or left running.
std::mutex start_stop_lock;

std::atomic<int> tool_alarm_pending{0};
std::atomic<int> human_flag{0};
std::atomic<int> human_misses{0};
std::atomic<int> alarm_on_off{0};
std::atomic<int> sd_record_on_off{0};
std::atomic<int> human_filter{0};
std::atomic<int> alarm_sensitivity{0};

// One cycle: pictures A and B of the zone, 120 ms apart.
void AlarmCycle() {
  MI_SYS_ChnPort_t zone = {E_MI_MODULE_ID_DIVP, 0, 0, 0};
  MI_SYS_BufInfo_t a, b;
  MI_SYS_BUF_HANDLE handle_a, handle_b;
  if (MI_SYS_ChnOutputPortGetBuf(&zone, &a, &handle_a) == MI_SUCCESS) {
    SleepMs(120);
    if (MI_SYS_ChnOutputPortGetBuf(&zone, &b, &handle_b) == MI_SUCCESS) {
      int human = 0;
      if (human_flag == 0 || human_misses > kHumanRecheckMisses) human = HumanDetectProc(&a, &b);
      SetHumanFliterResult(human);
      int motion = MotionDetectProc(&a, &b);
      AlarmHandleResult(motion, human);
      MI_SYS_ChnOutputPortPutBuf(handle_b);
    }
    if (human_flag && GetIRMode() == 1) LED_SetNameplateLight(3);
    MI_SYS_ChnOutputPortPutBuf(handle_a);
  }
  SleepMs(60);
}

void* AlarmThread(void*) {
  SetThreadName("AlarmThread");
  MotionDetectSetZone();
  MotionDetectInit();
  HumanDetectInit();
  SleepMs(500);
  while (run_flag) AlarmCycle();
  HumanDetectDeInit();
  MotionDetectDeInit();
  return nullptr;
}
}  // namespace

int AlarmThreadStart() {
  std::lock_guard<std::mutex> guard(start_stop_lock);
  if (thread_started) return 0;
  run_flag = 1;
  if (pthread_create(&alarm_thread, nullptr, AlarmThread, nullptr) != 0) {
    run_flag = 0;
    LOG_ERROR("create AlarmThread failed");
    return -1;
  }
  thread_started = true;
  ++start_count;
  return 0;
}

void AlarmThreadStop() {
  std::lock_guard<std::mutex> guard(start_stop_lock);
  if (!thread_started) return;
  run_flag = 0;
  pthread_join(alarm_thread, nullptr);
  thread_started = false;
}

int IsAlarmThreadRunning() {
  std::lock_guard<std::mutex> guard(start_stop_lock);
  return thread_started ? 1 : 0;
}
int GetAlarmThreadStartCount() { return start_count; }
void SetAlarmRestartFlag(int value) { restart_flag = value ? 1 : 0; }
int GetAlarmRestartFlag() { return restart_flag; }

void AlarmHoldTimerEvent() {
  EndTimeTaskExpiry(TIMER_MD_MSG);
  tool_alarm_pending = 1;
}
int GetToolAlarmPending() { return tool_alarm_pending; }

int GetAlarmOnOff() { return alarm_on_off; }
void SetAlarmOnOff(int on) { alarm_on_off = on ? 1 : 0; }
int GetSdRecordOnOff() { return sd_record_on_off; }
void SetSdRecordOnOff(int on) {
  sd_record_on_off = on ? 1 : 0;
  if (!on && IsMP4Recording()) MP4RecordStop();
}
int GetHumanFilterEnable() { return human_filter; }

void AlarmProcResetForTest() {
  restart_flag = 0;
  tool_alarm_pending = 0;
  human_flag = 0;
  human_misses = 0;
  alarm_on_off = 0;
  sd_record_on_off = 0;
  human_filter = 0;
  alarm_sensitivity = 0;
}
void SetHumanFilterEnable(int on) { human_filter = on ? 1 : 0; }
int GetAlarmSensitivity() { return alarm_sensitivity; }
int SetAlarmSensitivity(int level) {
  if (level < 0 || level > 2) {
    LOG_ERROR("alarm sensitivity %d refused (0..2)", level);
    return -1;
  }
  alarm_sensitivity = level;
  return 0;
}

void SetHumanFliterResult(int detected) {
  if (detected) {
    human_flag = 1;
    human_misses = 0;
    LOG_INFO("Detect Human");
    return;
  }
  if (!human_flag) return;
  if (++human_misses > kHumanMissLimit) {
    human_flag = 0;
    human_misses = 0;
  }
}
int GetHumanFliterResult() { return human_flag; }
int GetHumanMissCount() { return human_misses; }

int AlarmHandleResult(int motion, int human) {
  // The tool's notice: on at each motion, off at the first quiet cycle after
  // the 5 s hold.
  if (motion) {
    SendToolAlarm(1);
    // Not halfway through the hold's end, which would mark the off notice
    // as due over this motion's new hold.
    TimeTaskStep step(TIMER_MD_MSG);
    tool_alarm_pending = 0;
    StartTimeTask(TIMER_MD_MSG, kToolAlarmHoldTicks);
  } else if (tool_alarm_pending == 1) {
    SendToolAlarm(0);
    tool_alarm_pending = 0;
  }
  int detect = Orvi_GetDetectResult();
  int alarm = detect == kDetectResultFilterOff ? motion : detect == kDetectResultPerson ? 1 : 0;
  int record_mode = Orvi_IsSDRecordModeSet();
  if (alarm && GetAlarmOnOff()) Orvi_TriggerMotionEvent();
  if (GetSdRecordOnOff() && !record_mode) {
    // A recording this alarm starts or keeps, and its delay's restart, come
    // wholly before or after the delay's end, which would stop it as it
    // begins.
    TimeTaskStep step(TIMER_RECORD_DELAY);
    if (alarm) {
      AlarmRecordTrigger();
      StartRecordDelayTimer();
    }
    if (IsMP4Recording() && (motion || human)) StartRecordDelayTimer();
  } else if (GetSdRecordOnOff()) {
    AlarmRecordTrigger();
    SleepMs(200);
  }
  return alarm ? 1 : 0;
}

int AlarmIsBusy() { return 0; }
void AlarmOnKeyEvent() {}
