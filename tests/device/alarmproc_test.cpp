// The alarm thread's decision per cycle (tool notice, cloud event, recording
// timers), the human-flag filter, the settings loaded at start, and the
// thread's start and stop.
#include "Media/AlarmProc.h"

#include <gtest/gtest.h>

#include "Common/TimeTask.h"
#include "Media/MotionDetect.h"
#include "TestRoot.h"
#include "TimerEventRace.h"
#include "orvi/OrviCloud.h"
#include "orvi/OrviConfig.h"

namespace {

void ResetTimers() {
  for (int id : {TIMER_RECORD, TIMER_RECORD_DELAY, TIMER_MD_MSG}) StopTimeTask(id);
}

TEST(AlarmDecision, MotionAndTheHumanFilterDecideTheAlarm) {
  TestRoot root;
  SetSdRecordOnOff(1);
  SetAlarmOnOff(0);
  struct Case {
    int filter, person, motion, alarm;
  } cases[] = {
      {0, 0, 1, 1},                // filter off: motion is the alarm
      {0, 0, 0, 0}, {1, 0, 1, 0},  // filter on, nobody in view: motion alone is no alarm
      {1, 1, 0, 1},                // a person seen lately is an alarm
      {1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    ResetTimers();
    SetHumanFilterEnable(c.filter);
    SetHumanFliterResult(c.person);
    while (!c.person && GetHumanFliterResult()) SetHumanFliterResult(0);
    EXPECT_EQ(AlarmHandleResult(c.motion, 0), c.alarm) << c.filter << c.person << c.motion;
    // An alarm with SD recording on arms the 7 s record delay (no card: no recording).
    EXPECT_EQ(IsTimeTaskRunning(TIMER_RECORD_DELAY), c.alarm) << c.filter << c.person << c.motion;
    EXPECT_EQ(IsTimeTaskRunning(TIMER_RECORD), 0);
  }
}

// The tool notice's hold (timer 28) runs out: its event runs as the timer's.
void EndToolNoticeHold() {
  StartTimeTask(TIMER_MD_MSG, 1);
  TimeTaskTick();
}

TEST(AlarmDecision, ToolNoticeHoldsFiveSecondsAfterTheLastMotion) {
  TestRoot root;
  ResetTimers();
  SetHumanFilterEnable(0);
  SetSdRecordOnOff(0);
  AlarmHandleResult(1, 0);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_MD_MSG), 500u);
  EXPECT_EQ(GetToolAlarmPending(), 0);
  AlarmHandleResult(0, 0);  // quiet, but the hold still runs
  EXPECT_EQ(GetToolAlarmPending(), 0);
  EndToolNoticeHold();
  EXPECT_EQ(IsTimeTaskRunning(TIMER_MD_MSG), 0);
  EXPECT_EQ(GetToolAlarmPending(), 1);
  AlarmHandleResult(0, 0);  // the next quiet cycle sends the off notice
  EXPECT_EQ(GetToolAlarmPending(), 0);
  EndToolNoticeHold();
  AlarmHandleResult(1, 0);  // motion again cancels a pending off notice
  EXPECT_EQ(GetToolAlarmPending(), 0);
  EXPECT_EQ(GetTimeTaskCountdown(TIMER_MD_MSG), 500u);
  // SD recording off: alarms still give the notice, but arm no recording timer.
  EXPECT_EQ(IsTimeTaskRunning(TIMER_RECORD_DELAY), 0);
}

// Motion restarts the tool notice's hold and the recording's delay each in
// one step against that timer's end: the end of the last hold would mark
// the off notice due over the new hold, the delay's end would stop the
// recording this alarm starts.
TEST(AlarmDecision, AnAlarmWaitsForTheEndOfTheHoldAndOfTheRecordingDelay) {
  TestRoot root;
  ResetTimers();
  SetHumanFilterEnable(0);
  SetSdRecordOnOff(1);
  for (int timer : {TIMER_MD_MSG, TIMER_RECORD_DELAY}) {
    SCOPED_TRACE(GetTimeTaskName(timer));
    EXPECT_TRUE(WaitsForTheTimersEvent(timer, [] { AlarmHandleResult(1, 0); }, TimerAfterCall::kRunning));
    EXPECT_EQ(GetToolAlarmPending(), 0);
  }
  SetSdRecordOnOff(0);
  ResetTimers();
}

TEST(AlarmDecision, CloudEventOnlyWithTheAlarmSwitchOn) {
  TestRoot root;
  SetHumanFilterEnable(0);
  SetSdRecordOnOff(0);
  SetAlarmOnOff(0);
  AlarmHandleResult(1, 0);
  EXPECT_EQ(Orvi_GetMotionEventFlag(), 0);
  SetAlarmOnOff(1);
  AlarmHandleResult(0, 0);
  EXPECT_EQ(Orvi_GetMotionEventFlag(), 0);
  AlarmHandleResult(1, 0);
  EXPECT_EQ(Orvi_GetMotionEventFlag(), 1);
}

TEST(HumanFilter, FlagClearsAfterMoreThanTwentyMisses) {
  TestRoot root;
  SetHumanFliterResult(0);
  EXPECT_EQ(GetHumanFliterResult(), 0);
  SetHumanFliterResult(1);
  EXPECT_EQ(GetHumanFliterResult(), 1);
  for (int miss = 1; miss <= 20; ++miss) {
    SetHumanFliterResult(0);
    EXPECT_EQ(GetHumanMissCount(), miss);
    EXPECT_EQ(GetHumanFliterResult(), 1);
  }
  SetHumanFliterResult(1);  // a detection starts the count again
  EXPECT_EQ(GetHumanMissCount(), 0);
  for (int miss = 0; miss < 21; ++miss) SetHumanFliterResult(0);
  EXPECT_EQ(GetHumanFliterResult(), 0);
  EXPECT_EQ(GetHumanMissCount(), 0);
  // Without the flag, misses are not counted.
  SetHumanFliterResult(0);
  EXPECT_EQ(GetHumanMissCount(), 0);
}

TEST(AlarmSettings, LoadedFromTheCloudSettingFilesAndOffWithoutThem) {
  {
    TestRoot root;
    SetAlarmOnOff(1);
    SetSdRecordOnOff(1);
    SetHumanFilterEnable(1);
    Orvi_LoadAlarmSettings();
    EXPECT_EQ(GetAlarmOnOff(), 0);
    EXPECT_EQ(GetSdRecordOnOff(), 0);
    EXPECT_EQ(GetHumanFilterEnable(), 0);
  }
  TestRoot root;
  root.WriteFile("/DeviceInfo/orvi.cfgs/orvi_alarm_on_off", "1\n");
  root.WriteFile("/DeviceInfo/orvi.cfgs/orvi_sd_record_on_off", "1\n");
  root.WriteFile("/DeviceInfo/orvi.cfgs/orvi_alarm_sen", "0\n");
  Orvi_LoadAlarmSettings();
  EXPECT_EQ(GetAlarmOnOff(), 1);
  EXPECT_EQ(GetSdRecordOnOff(), 1);
  EXPECT_EQ(GetMotionThreshold(), 7680);  // the stored sensitivity applies
  EXPECT_EQ(GetAlarmSensitivity(), 0);
  root.WriteFile("/DeviceInfo/orvi.cfgs/orvi_alarm_sen", "2\n");
  Orvi_LoadAlarmSettings();
  EXPECT_EQ(GetAlarmSensitivity(), 2);
  EXPECT_EQ(GetMotionThreshold(), 2880);
  EXPECT_EQ(Orvi_GetDetectResult(), 2);
  root.WriteFile("/DeviceInfo/orvi.cfgs/orvi_human_fliter", "1\n");
  Orvi_LoadAlarmSettings();
  EXPECT_EQ(GetHumanFilterEnable(), 1);
  EXPECT_EQ(GetMotionThreshold(), 960);
}

TEST(MotionSensitivity, LevelsAndTheHumanFilter) {
  SetHumanFilterEnable(0);
  EXPECT_EQ(GetMotionThreshold(), 2880);  // at start
  struct Case {
    int level;
    uint16_t threshold;
  } cases[] = {{0, 7680}, {1, 5680}, {2, 2880}, {7, 2880}, {-1, 2880}};
  for (const Case& c : cases) {
    EXPECT_EQ(SetMotionSensitivity(c.level), 0);
    EXPECT_EQ(GetMotionThreshold(), c.threshold) << c.level;
  }
  SetHumanFilterEnable(1);
  for (int level : {0, 1, 2, 9}) {
    EXPECT_EQ(SetMotionSensitivity(level), 1);
    EXPECT_EQ(GetMotionThreshold(), 960);
  }
}

TEST(AlarmSettings, SensitivityLevelIsZeroToTwo) {
  EXPECT_EQ(GetAlarmSensitivity(), 0);  // at start
  struct Case {
    int level;
    int result;
    int kept;
  } cases[] = {{2, 0, 2}, {1, 0, 1}, {3, -1, 1}, {-1, -1, 1}, {0, 0, 0}, {255, -1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(SetAlarmSensitivity(c.level), c.result) << c.level;
    EXPECT_EQ(GetAlarmSensitivity(), c.kept) << c.level;
  }
}

TEST(AlarmThread, StartsOnceStopsAndRunsWithoutAPipeline) {
  TestRoot root;
  int starts = GetAlarmThreadStartCount();
  ASSERT_EQ(AlarmThreadStart(), 0);
  ASSERT_EQ(AlarmThreadStart(), 0);
  EXPECT_EQ(GetAlarmThreadStartCount(), starts + 1);
  EXPECT_EQ(IsAlarmThreadRunning(), 1);
  AlarmThreadStop();
  EXPECT_EQ(IsAlarmThreadRunning(), 0);
  AlarmThreadStop();
  EXPECT_EQ(AlarmIsBusy(), 0);
}

}  // namespace
