// Timer queue (on a fake uptime), the system timer thread and the work queue.
#include "orvi_base/sys_serv/sys_timer.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <string>
#include <vector>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_base/sys_serv/ov_work_queue.h"
#include "orvi_base/sys_serv/uni_timer_queue.h"
#include "FreshProcess.h"
#include "sdk_test_env.h"

namespace {

using sdktest::Counter;

// The uptime the queue reads through FakeUptime; SetUp starts it at 5000 ms, and each pass moves
// it forward before running.
uint64_t g_fake_ms = 0;

// Splits the fake milliseconds into whole seconds and a remainder, e.g. 6005 gives sec 6 and ms 5;
// a null pointer skips that part.
int FakeUptime(uint32_t* sec, uint32_t* ms) {
  if (sec != nullptr) *sec = static_cast<uint32_t>(g_fake_ms / 1000);
  if (ms != nullptr) *ms = static_cast<uint32_t>(g_fake_ms % 1000);
  return 0;
}

// Ids in the order their callbacks ran, cleared in SetUp so each case starts empty.
std::vector<uint32_t> g_fired;
void Record(uint32_t id, void*) { g_fired.push_back(id); }

// Each case gets its own queue on the fake clock, released in TearDown.
class TimerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    g_fake_ms = 5000;
    g_fired.clear();
    ASSERT_EQ(0, timer_queue_create(&queue_));
    // Installed before any timer starts, so every expiry is computed from g_fake_ms rather than
    // the real clock.
    timer_queue_set_uptime_fn(queue_, FakeUptime);
  }
  void TearDown() override { timer_queue_release(queue_); }

  // Callbacks run inside timer_queue_run_due on the test thread, so g_fired can be checked right
  // after without locking.
  void RunAt(uint64_t ms) {
    g_fake_ms = ms;
    timer_queue_run_due(queue_);
  }

  TimerQueue* queue_ = nullptr;
};

TEST_F(TimerQueueTest, IdsAscendAndFollowTheLastTimer) {
  uint32_t id = 0;
  ASSERT_EQ(0, timer_queue_get_idle_id(queue_, &id));
  EXPECT_EQ(1u, id);
  // Ids 1 to 3 are added with the numbers the idle id would hand out, so the next idle id is 4.
  for (uint32_t i = 1; i <= 3; ++i) ASSERT_EQ(0, timer_queue_add(queue_, 0, Record, i, nullptr));
  timer_queue_get_idle_id(queue_, &id);
  EXPECT_EQ(4u, id);

  struct Case {
    uint32_t id;
    int expected;
  } cases[] = {{0, OPRT_INVALID_PARM}, {3, OPRT_TIMER_ID_EXIST}, {1, OPRT_TIMER_ID_EXIST}};
  for (const auto& c : cases) EXPECT_EQ(c.expected, timer_queue_add(queue_, 0, Record, c.id, nullptr)) << c.id;
  EXPECT_EQ(OPRT_INVALID_PARM, timer_queue_add(queue_, 0, nullptr, 9, nullptr));
  ASSERT_EQ(0, timer_queue_delete(queue_, 2));
  // A freed id below the last timer's id (3 is still there) is refused rather than reused.
  EXPECT_EQ(OPRT_TIMER_ID_INVALID, timer_queue_add(queue_, 0, Record, 2, nullptr));

  // After the last timer is deleted, the next id follows the new last one.
  ASSERT_EQ(0, timer_queue_delete(queue_, 3));
  timer_queue_get_idle_id(queue_, &id);
  EXPECT_EQ(2u, id);
  EXPECT_EQ(OPRT_TIMER_ID_NOT_FOUND, timer_queue_delete(queue_, 3));
  // Start and stop report a deleted id the same way delete does.
  EXPECT_EQ(OPRT_TIMER_ID_NOT_FOUND, timer_queue_start(queue_, 3, 10, TIMER_ONCE));
  EXPECT_EQ(OPRT_TIMER_ID_NOT_FOUND, timer_queue_stop(queue_, 3));
}

TEST_F(TimerQueueTest, IdAfter65535WrapsToZeroAndIsRefused) {
  ASSERT_EQ(0, timer_queue_add(queue_, 0, Record, 65535, nullptr));
  // Starting from 7 shows the call really writes the wrapped 0.
  uint32_t id = 7;
  ASSERT_EQ(0, timer_queue_get_idle_id(queue_, &id));
  EXPECT_EQ(0u, id);
  EXPECT_EQ(OPRT_INVALID_PARM, timer_queue_add(queue_, 0, Record, id, nullptr));
  // With the queue empty again, numbering restarts at 1.
  ASSERT_EQ(0, timer_queue_delete(queue_, 65535));
  timer_queue_get_idle_id(queue_, &id);
  EXPECT_EQ(1u, id);
}

// Started at 5000 with 30, 10 and 20 ms, the timers are due at 5030, 5010 and 5020, so passes
// every 10 ms fire ids 2, 3, 1.
TEST_F(TimerQueueTest, TimersFireInTheOrderOfTheirExpiry) {
  const uint32_t intervals[] = {30, 10, 20};
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(0, timer_queue_add(queue_, 0, Record, i + 1, nullptr));
    ASSERT_EQ(0, timer_queue_start(queue_, i + 1, intervals[i], TIMER_ONCE));
  }
  for (uint64_t t = 5000; t <= 5040; t += 10) RunAt(t);
  EXPECT_EQ((std::vector<uint32_t>{2, 3, 1}), g_fired);
}

TEST_F(TimerQueueTest, DueWhenTheExpiryIsReachedAcrossSeconds) {
  ASSERT_EQ(0, timer_queue_add(queue_, 0, Record, 1, nullptr));
  // The clock is set before the start, because the expiry is taken from the time of the start:
  // 5995 + 10 = 6005.
  g_fake_ms = 5995;
  ASSERT_EQ(0, timer_queue_start(queue_, 1, 10, TIMER_ONCE));   // due at 6.005
  RunAt(6004);
  EXPECT_TRUE(g_fired.empty());
  RunAt(6005);
  EXPECT_EQ(1u, g_fired.size());
}

TEST_F(TimerQueueTest, OneShotFiresOnceAndStaysStoppedUntilStartedAgain) {
  ASSERT_EQ(0, timer_queue_add(queue_, 0, Record, 1, nullptr));
  ASSERT_EQ(0, timer_queue_start(queue_, 1, 100, TIMER_ONCE));
  EXPECT_EQ(1, timer_queue_is_running(queue_, 1));
  RunAt(5100);
  RunAt(5200);
  RunAt(5300);
  EXPECT_EQ(1u, g_fired.size());
  EXPECT_EQ(0, timer_queue_is_running(queue_, 1));
  ASSERT_EQ(0, timer_queue_start(queue_, 1, 0, TIMER_ONCE));   // the stored interval
  // Started again at 5300 with the stored 100 ms, it is due at 5400, not 5399.
  RunAt(5399);
  EXPECT_EQ(1u, g_fired.size());
  RunAt(5400);
  EXPECT_EQ(2u, g_fired.size());
  // An id with no timer reports not running.
  EXPECT_EQ(0, timer_queue_is_running(queue_, 99));
}

TEST_F(TimerQueueTest, CyclicTimerRepeatsUntilStopped) {
  ASSERT_EQ(0, timer_queue_add(queue_, 0, Record, 1, nullptr));
  // Started at 5000 with 10 ms, the timer is due at each of the five passes 5010 to 5050.
  ASSERT_EQ(0, timer_queue_start(queue_, 1, 10, TIMER_CYCLE));
  for (uint64_t t = 5010; t <= 5050; t += 10) RunAt(t);
  EXPECT_EQ(5u, g_fired.size());
  ASSERT_EQ(0, timer_queue_stop(queue_, 1));
  RunAt(5060);
  RunAt(5070);
  EXPECT_EQ(5u, g_fired.size());
  EXPECT_EQ(0, timer_queue_is_running(queue_, 1));
}

TEST_F(TimerQueueTest, StoppedOrDeletedTimerNeverFires) {
  ASSERT_EQ(0, timer_queue_add(queue_, 0, Record, 1, nullptr));
  ASSERT_EQ(0, timer_queue_add(queue_, 0, Record, 2, nullptr));
  ASSERT_EQ(0, timer_queue_start(queue_, 1, 10, TIMER_CYCLE));
  ASSERT_EQ(0, timer_queue_start(queue_, 2, 10, TIMER_ONCE));
  ASSERT_EQ(0, timer_queue_stop(queue_, 1));
  ASSERT_EQ(0, timer_queue_delete(queue_, 2));
  RunAt(6000);
  EXPECT_TRUE(g_fired.empty());
}

// A cyclic timer with interval 0 is due on every pass, even when the clock has not moved: three
// passes at 5000 give three calls.
TEST_F(TimerQueueTest, ZeroIntervalFiresOncePerPass) {
  ASSERT_EQ(0, timer_queue_add(queue_, 0, Record, 1, nullptr));
  ASSERT_EQ(0, timer_queue_start(queue_, 1, 0, TIMER_CYCLE));
  RunAt(5000);
  EXPECT_EQ(1u, g_fired.size());
  RunAt(5000);
  RunAt(5000);
  EXPECT_EQ(3u, g_fired.size());
}

// At 9000 all three are far overdue (id 1 by 400 periods), yet each fires once, in expiry order 1,
// 2, 3.
TEST_F(TimerQueueTest, LatePassFiresEveryDueTimerOnce) {
  for (uint32_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(0, timer_queue_add(queue_, 0, Record, i, nullptr));
    ASSERT_EQ(0, timer_queue_start(queue_, i, 10 * i, TIMER_CYCLE));
  }
  RunAt(9000);
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), g_fired);
}

// A timer due in 60 s fires on the next pass at the unchanged time once triggered.
TEST_F(TimerQueueTest, TriggerMakesAStartedTimerDueNow) {
  ASSERT_EQ(0, timer_queue_add(queue_, 0, Record, 1, nullptr));
  ASSERT_EQ(0, timer_queue_start(queue_, 1, 60000, TIMER_ONCE));
  ASSERT_EQ(0, timer_queue_trigger(queue_, 1));
  RunAt(5000);
  EXPECT_EQ(1u, g_fired.size());
}

// The callback gets no queue handle, so it reaches the queue through this global, set by the test.
TimerQueue* g_queue_for_cb = nullptr;
// Deletes its own cyclic timer and adds and starts id 50 with no interval, all during the pass
// that called it.
void DeleteSelfAndAddAnother(uint32_t id, void*) {
  g_fired.push_back(id);
  timer_queue_delete(g_queue_for_cb, id);
  timer_queue_add(g_queue_for_cb, 0, Record, 50, nullptr);
  timer_queue_start(g_queue_for_cb, 50, 0, TIMER_ONCE);
}

TEST_F(TimerQueueTest, CallbacksMayChangeTheQueue) {
  g_queue_for_cb = queue_;
  ASSERT_EQ(0, timer_queue_add(queue_, 0, DeleteSelfAndAddAnother, 1, nullptr));
  ASSERT_EQ(0, timer_queue_start(queue_, 1, 10, TIMER_CYCLE));
  RunAt(5010);
  // Id 50, added during the pass, already fires in that same pass after id 1; id 1 stays deleted
  // and does not repeat.
  EXPECT_EQ((std::vector<uint32_t>{1, 50}), g_fired);
  EXPECT_EQ(OPRT_TIMER_ID_NOT_FOUND, timer_queue_stop(queue_, 1));
}

// The system timer thread, with real time: wait on events only.
Counter* g_once = nullptr;
// Allocated with new and never deleted: the timer thread may still call back after the test ends.
Counter* g_cycle = nullptr;
Counter* g_marker = nullptr;
// Name of the thread that last ran CountOnce; prctl writes at most 16 bytes, so 32 is enough.
char g_timer_thread[32];

// The counter to bump comes as the timer's argument; the thread name is saved first so the test
// can check it once the count is seen.
void CountOnce(uint32_t, void* arg) {
  prctl(PR_GET_NAME, g_timer_thread, 0, 0, 0);
  static_cast<Counter*>(arg)->Add();
}

// Other modules (the message module) keep the service running once a test
// started it: a process where nothing started it shows the calls before init.
TEST(SysTimerTest, CallsBeforeInitAreRefused) {
  EXPECT_IN_FRESH_PROCESS({
    sdktest::EnsureBase();
    uint16_t id = 0;
    EXPECT_EQ(-1, sys_add_timer(CountOnce, nullptr, &id));
    EXPECT_EQ(-1, sys_start_timer(1, 10, TIMER_ONCE));
    EXPECT_EQ(-1, sys_stop_timer(1));
    EXPECT_EQ(-1, sys_delete_timer(1));
    EXPECT_EQ(0, IsThisSysTimerRun(1));
    EXPECT_TRUE(sdktest::LogHas("system timer has not been inited"));
  });
}

TEST(SysTimerTest, TimersRunOnTheTimerThreadAndStopWhenCancelled) {
  sdktest::EnsureBase();
  ASSERT_EQ(0, system_timer_init());
  // A second init is accepted and returns 0 like the first.
  ASSERT_EQ(0, system_timer_init());
  g_once = new Counter;
  g_cycle = new Counter;
  g_marker = new Counter;
  uint16_t once = 0, cycle = 0, marker = 0;
  ASSERT_EQ(0, sys_add_timer(CountOnce, g_once, &once));
  ASSERT_EQ(0, sys_add_timer(CountOnce, g_cycle, &cycle));
  ASSERT_EQ(0, sys_add_timer(CountOnce, g_marker, &marker));
  // Timers added in a row get consecutive ids.
  EXPECT_EQ(once + 1, cycle);
  EXPECT_EQ(OPRT_INVALID_PARM, sys_add_timer(nullptr, nullptr, &once));

  ASSERT_EQ(0, sys_start_timer(once, 20, TIMER_ONCE));
  ASSERT_EQ(0, sys_start_timer(cycle, 10, TIMER_CYCLE));
  EXPECT_EQ(1, IsThisSysTimerRun(cycle));
  // Real time here: each wait has the Counter's default 3 s deadline.
  ASSERT_TRUE(g_once->WaitAtLeast(1));
  ASSERT_TRUE(g_cycle->WaitAtLeast(3));
  // The callbacks ran on the service's own thread, not on the test thread.
  EXPECT_STREQ("sys_timer", g_timer_thread);

  ASSERT_EQ(0, sys_stop_timer(cycle));
  EXPECT_EQ(0, IsThisSysTimerRun(cycle));
  int at_stop = g_cycle->Get();
  // The marker fires several passes later; a stopped timer may at most finish
  // the call that was under way when it was stopped.
  ASSERT_EQ(0, sys_start_timer(marker, 50, TIMER_ONCE));
  ASSERT_TRUE(g_marker->WaitAtLeast(1));
  EXPECT_LE(g_cycle->Get(), at_stop + 1);
  // Still 1, though the one-shot saw many passes before the marker fired.
  EXPECT_EQ(1, g_once->Get());
  EXPECT_EQ(0, IsThisSysTimerRun(once));

  EXPECT_EQ(0, sys_delete_timer(cycle));
  // Once deleted, the id is unknown to delete and start alike.
  EXPECT_EQ(OPRT_TIMER_ID_NOT_FOUND, sys_delete_timer(cycle));
  EXPECT_EQ(OPRT_TIMER_ID_NOT_FOUND, sys_start_timer(cycle, 10, TIMER_ONCE));
  // The service keeps running after the test, so the rest of its timers are deleted.
  sys_delete_timer(once);
  sys_delete_timer(marker);
}

// Work queue.
struct Gate {
  // Wait holds a worker until Open, giving up after 10 s so a failed case cannot hang.
  Counter opened;
  void Wait() { opened.WaitAtLeast(1, 10000); }
  void Open() { opened.Add(); }
};

struct JobLog {
  std::mutex mutex;
  std::vector<std::string> started;
  Counter count;
  // The name is stored under the mutex before count goes up, so a test that saw the count can read
  // the name.
  void Note(const std::string& what) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      started.push_back(what);
    }
    count.Add();
  }
};

// Jobs take only one void*, so these are globals; never freed, since the workers live for the
// process.
JobLog* g_jobs = nullptr;
Gate* g_gate_x = nullptr;
Gate* g_gate_y = nullptr;

void BlockOnX(void*) {
  g_jobs->Note("x");
  g_gate_x->Wait();
}
void BlockOnY(void*) {
  g_jobs->Note("y");
  g_gate_y->Wait();
}
void NoteName(void* arg) { g_jobs->Note(static_cast<const char*>(arg)); }
void NoteThreadName(void*) {
  char name[32] = {0};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  g_jobs->Note(name);
}

// The work queue lives for the process once started.
TEST(WorkQueueTest, AddBeforeInitIsRefused) {
  EXPECT_IN_FRESH_PROCESS({
    sdktest::EnsureBase();
    EXPECT_EQ(-1, ov_work_queue_add(NoteName, nullptr));
  });
}

TEST(WorkQueueTest, TwoWorkersRunJobsInParallelAndInQueueOrder) {
  sdktest::EnsureBase();
  g_jobs = new JobLog;
  g_gate_x = new Gate;
  g_gate_y = new Gate;
  ASSERT_EQ(0, ov_work_queue_init());
  ASSERT_EQ(0, ov_work_queue_init());
  EXPECT_EQ(OPRT_INVALID_PARM, ov_work_queue_add(nullptr, nullptr));

  // Both workers blocked at once proves two of them.
  ASSERT_EQ(0, ov_work_queue_add(BlockOnX, nullptr));
  ASSERT_EQ(0, ov_work_queue_add(BlockOnY, nullptr));
  // Both blocking jobs started means two workers are busy at once.
  ASSERT_TRUE(g_jobs->count.WaitAtLeast(2));

  static const char* names[] = {"j1", "j2", "j3"};
  for (const char* name : names) ASSERT_EQ(0, ov_work_queue_add(NoteName, const_cast<char*>(name)));
  // With both workers held, the three queued jobs cannot start, so the count stays at 2.
  EXPECT_EQ(2, g_jobs->count.Get());
  // Freeing x lets its worker run j1, j2 and j3 in queue order while y still holds the other
  // worker.
  g_gate_x->Open();
  ASSERT_TRUE(g_jobs->count.WaitAtLeast(5));
  // y is opened before the checks so both workers are free for the next twenty jobs.
  g_gate_y->Open();
  {
    std::lock_guard<std::mutex> lock(g_jobs->mutex);
    EXPECT_EQ((std::vector<std::string>{"j1", "j2", "j3"}),
              std::vector<std::string>(g_jobs->started.begin() + 2, g_jobs->started.end()));
  }

  // Every job runs once, on a worker named after its index.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(0, ov_work_queue_add(NoteThreadName, nullptr));
  // Five earlier jobs plus the twenty just added.
  ASSERT_TRUE(g_jobs->count.WaitAtLeast(25));
  std::lock_guard<std::mutex> lock(g_jobs->mutex);
  EXPECT_EQ(25u, g_jobs->started.size());
  // Starts at 5 to skip x, y and j1 to j3, whose records are names, not thread names.
  for (size_t i = 5; i < g_jobs->started.size(); ++i) {
    EXPECT_TRUE(g_jobs->started[i] == "wk_th-0" || g_jobs->started[i] == "wk_th-1") << g_jobs->started[i];
  }
}

}  // namespace
