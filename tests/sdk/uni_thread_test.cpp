// Threads with deferred delete, mutexes, semaphores and the intrusive lists.
#include "orvi_adapter/system/uni_thread.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <memory>
#include <thread>
#include <vector>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/system/uni_semaphore.h"
#include "orvi_adapter/utilities/uni_list.h"
#include "sdk_test_env.h"

namespace {

using sdktest::Counter;

// Hooks take no arguments, so their state is global (and never destroyed).
Counter* g_gate = nullptr;       // opened when value >= 1
// Raised by each entry function, so a case can wait until its thread has run that far.
Counter* g_entered = nullptr;
// Raised by the exit hook CountExit each time a thread leaves.
Counter* g_exited = nullptr;
// Filled by the thread itself through PR_GET_NAME, which writes up to 16 bytes including the
// terminator.
char g_seen_name[32];

// Holds the calling thread until a case raises g_gate to 1, within WaitAtLeast's 10000 limit.
void WaitGate() { g_gate->WaitAtLeast(1, 10000); }
void CountExit() { g_exited->Add(); }

// Entry that returns at once after recording the thread's kernel name, so the cut name can be
// checked.
void RecordNameAndReturn(void*) {
  prctl(PR_GET_NAME, g_seen_name, 0, 0, 0);
  g_entered->Add();
}

// Entry that stays inside until the gate opens, so its thread stays running meanwhile.
void BlockInEntry(void*) {
  g_entered->Add();
  WaitGate();
}

// A thread of an earlier case may still be ending and reach its counters, so
// every case's counters stay alive, and reachable, until the process ends.
Counter* NewCounter() {
  // Never cleared, so each pointer handed out stays valid until the process ends.
  static std::vector<std::unique_ptr<Counter>> kept;
  kept.push_back(std::make_unique<Counter>());
  return kept.back().get();
}

class ThreadTest : public ::testing::Test {
 protected:
  // Each case gets new counters, so a late thread of an earlier case only touches that case's
  // counters, which stay alive.
  void SetUp() override {
    sdktest::EnsureBase();
    g_gate = NewCounter();
    g_entered = NewCounter();
    g_exited = NewCounter();
  }
};

TEST_F(ThreadTest, NameIsCutToTenCharactersAndRecordIsFreedAfterDelete) {
  ThreadHandle handle = nullptr;
  // The name has 16 characters; the SDK keeps 10 of them, and the release log below shows the same
  // cut name.
  ThreadParams params{4096, 4, "abcdefghijklmnop"};
  ASSERT_EQ(0, CreateAndStart(&handle, nullptr, CountExit, RecordNameAndReturn, nullptr, &params));
  ASSERT_NE(nullptr, handle);
  ASSERT_TRUE(g_entered->WaitAtLeast(1));
  EXPECT_STREQ("abcdefghij", g_seen_name);
  // The entry has returned, yet the status stays running until the handle is deleted.
  EXPECT_EQ(THRD_STA_RUNNING, GetThrdSta(handle));

  // The entry returned on its own: the thread lingers until it is deleted.
  EXPECT_EQ(0, g_exited->Get());
  // Deleting lets the thread end: the exit hook then runs and the record's release is logged under
  // the cut name.
  EXPECT_EQ(0, DeleteThrdHandle(handle));
  ASSERT_TRUE(g_exited->WaitAtLeast(1));
  EXPECT_TRUE(sdktest::WaitForLog("Final Free Thread:abcdefghij"));
}

TEST_F(ThreadTest, DeleteBeforeEntryIsRefusedAndLeavesTheRecordAlone) {
  ThreadHandle handle = nullptr;
  ThreadParams params{4096, 4, "early"};
  // The enter hook holds the thread before its entry function.
  ASSERT_EQ(0, CreateAndStart(&handle, WaitGate, CountExit, RecordNameAndReturn, nullptr, &params));
  // While the enter hook holds the thread, delete gives -1 and the status stays created.
  EXPECT_EQ(-1, DeleteThrdHandle(handle));
  EXPECT_EQ(THRD_STA_CREATED, GetThrdSta(handle));

  // Opening the gate lets the entry run; once it has, delete is accepted.
  g_gate->Add();
  ASSERT_TRUE(g_entered->WaitAtLeast(1));
  EXPECT_EQ(0, DeleteThrdHandle(handle));
  ASSERT_TRUE(g_exited->WaitAtLeast(1));
  EXPECT_TRUE(sdktest::WaitForLog("Final Free Thread:early"));
}

TEST_F(ThreadTest, RunningRecordAtTheFrontHoldsBackTheOnesBehindIt) {
  ThreadParams first_params{4096, 4, "first"};
  ThreadParams second_params{4096, 4, "second"};
  ThreadHandle first = nullptr;
  ThreadHandle second = nullptr;
  ASSERT_EQ(0, CreateAndStart(&first, nullptr, CountExit, BlockInEntry, nullptr, &first_params));
  ASSERT_TRUE(g_entered->WaitAtLeast(1));
  ASSERT_EQ(0, CreateAndStart(&second, nullptr, CountExit, RecordNameAndReturn, nullptr, &second_params));
  ASSERT_TRUE(g_entered->WaitAtLeast(2));

  // "first" is queued while still inside its entry; "second" finishes behind it.
  ASSERT_EQ(0, DeleteThrdHandle(first));
  ASSERT_EQ(0, DeleteThrdHandle(second));
  // Both deletes were accepted at once, but freeing waits. With "first" still in its entry, the
  // log reports it running and "second" is not freed, though one exit hook has already run.
  ASSERT_TRUE(g_exited->WaitAtLeast(1));
  EXPECT_TRUE(sdktest::WaitForLog("Thread:first is still running.."));
  EXPECT_FALSE(sdktest::LogHas("Final Free Thread:second"));

  // Opening the gate lets "first" return; both records are then freed, and the log must show
  // "first" before "second".
  g_gate->Add();
  ASSERT_TRUE(g_exited->WaitAtLeast(2));
  ASSERT_TRUE(sdktest::WaitForLog("Final Free Thread:second"));
  int first_at = -1;
  int second_at = -1;
  auto lines = sdktest::LogLines();
  // Keeps the index of the last log line that names each release; first_at must be found and must
  // come earlier.
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].find("Final Free Thread:first") != std::string::npos) first_at = i;
    if (lines[i].find("Final Free Thread:second") != std::string::npos) second_at = i;
  }
  EXPECT_GE(first_at, 0);
  EXPECT_LT(first_at, second_at);
}

Counter* g_loops = nullptr;
ThreadHandle g_loop_handle = nullptr;

// Polls its own handle's status through the global, so it ends once deletion takes the status off
// running.
void LoopWhileRunning(void*) {
  while (GetThrdSta(g_loop_handle) == THRD_STA_RUNNING) {
    g_loops->Add();
    std::this_thread::yield();
  }
}

TEST_F(ThreadTest, LoopEndsWhenItsHandleIsDeleted) {
  g_loops = NewCounter();
  ThreadParams params{2560, 3, "looper"};
  ASSERT_EQ(0, CreateAndStart(&g_loop_handle, nullptr, CountExit, LoopWhileRunning, nullptr, &params));
  // Three rounds show the loop is inside before its handle is deleted.
  ASSERT_TRUE(g_loops->WaitAtLeast(3));
  ASSERT_EQ(0, DeleteThrdHandle(g_loop_handle));
  ASSERT_TRUE(g_exited->WaitAtLeast(1));
  EXPECT_TRUE(sdktest::WaitForLog("Final Free Thread:looper"));
}

TEST_F(ThreadTest, NullArgumentsAreRefused) {
  MutexHandle mutex = nullptr;
  SemHandle sem = nullptr;
  ThreadHandle handle = nullptr;
  // Each call runs while the array is built, in order. Every null handle or output is refused, and
  // GetThrdSta alone answers -1 instead of OPRT_INVALID_PARM.
  struct Case {
    const char* what;
    int result;
    int expected;
  } cases[] = {
      {"CreateAndStart null out", CreateAndStart(nullptr, nullptr, nullptr, RecordNameAndReturn, nullptr, nullptr),
       OPRT_INVALID_PARM},
      {"CreateAndStart null func", CreateAndStart(&handle, nullptr, nullptr, nullptr, nullptr, nullptr),
       OPRT_INVALID_PARM},
      {"GetThrdSta", GetThrdSta(nullptr), -1},
      {"DeleteThrdHandle", DeleteThrdHandle(nullptr), OPRT_INVALID_PARM},
      {"CreateMutexAndInit", CreateMutexAndInit(nullptr), OPRT_INVALID_PARM},
      {"LockMutex", LockMutex(mutex), OPRT_INVALID_PARM},
      {"UnlockMutex", UnlockMutex(mutex), OPRT_INVALID_PARM},
      {"DestroyMutex", DestroyMutex(mutex), OPRT_INVALID_PARM},
      {"CreateAndInitSemaphore", CreateAndInitSemaphore(nullptr, 0, 10), OPRT_INVALID_PARM},
      {"SemaphoreWait", SemaphoreWait(sem), OPRT_INVALID_PARM},
      {"SemaphorePost", SemaphorePost(sem), OPRT_INVALID_PARM},
      {"DestroySemaphore", DestroySemaphore(sem), OPRT_INVALID_PARM},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.result) << c.what;
  // A refused CreateAndStart leaves the output handle null.
  EXPECT_EQ(nullptr, handle);
}

TEST_F(ThreadTest, MutexAndSemaphoreWork) {
  MutexHandle mutex = nullptr;
  ASSERT_EQ(0, CreateMutexAndInit(&mutex));
  EXPECT_EQ(0, LockMutex(mutex));
  EXPECT_EQ(0, UnlockMutex(mutex));
  EXPECT_EQ(0, DestroyMutex(mutex));

  SemHandle counted = nullptr;
  // Made with a count of 2, the semaphore lets two waits pass without any post.
  ASSERT_EQ(0, CreateAndInitSemaphore(&counted, 2, 1000));
  EXPECT_EQ(0, SemaphoreWait(counted));
  EXPECT_EQ(0, SemaphoreWait(counted));
  EXPECT_EQ(0, DestroySemaphore(counted));

  SemHandle signal = nullptr;
  ASSERT_EQ(0, CreateAndInitSemaphore(&signal, 0, 10));
  // The wait must return 0 whether the post comes before or after it starts waiting.
  std::thread poster([signal] { SemaphorePost(signal); });
  EXPECT_EQ(0, SemaphoreWait(signal));
  poster.join();
  EXPECT_EQ(0, DestroySemaphore(signal));
}

// Carries both link kinds; uni_list_entry maps a node's address back to its Item.
struct Item {
  int value;
  uni_list_head node;
  uni_hlist_node hnode;
};

std::vector<int> Values(uni_list_head* head) {
  std::vector<int> out;
  uni_list_head* pos;
  uni_list_for_each(pos, head) out.push_back(uni_list_entry(pos, Item, node)->value);
  return out;
}

TEST(UniListTest, AddAddTailAndDelKeepOrder) {
  uni_list_head head;
  uni_list_init(&head);
  EXPECT_TRUE(uni_list_empty(&head));
  Item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}};
  uni_list_add_tail(&a.node, &head);
  uni_list_add_tail(&b.node, &head);
  // uni_list_add puts c at the front and uni_list_add_tail appends, giving 3, 1, 2.
  uni_list_add(&c.node, &head);
  EXPECT_EQ((std::vector<int>{3, 1, 2}), Values(&head));
  uni_list_del(&a.node);
  EXPECT_EQ((std::vector<int>{3, 2}), Values(&head));
  uni_list_del(&c.node);
  uni_list_del(&b.node);
  EXPECT_TRUE(uni_list_empty(&head));
}

TEST(UniListTest, HashListLinksAndUnlinks) {
  // A head whose first link is null is empty.
  uni_hlist_head head{nullptr};
  EXPECT_TRUE(uni_hlist_empty(&head));
  // Null links mark a node as unhashed, in no hash list.
  Item a{1, {}, {nullptr, nullptr}}, b{2, {}, {nullptr, nullptr}};
  EXPECT_TRUE(uni_hlist_unhashed(&a.hnode));
  uni_hlist_add_head(&a.hnode, &head);
  uni_hlist_add_head(&b.hnode, &head);
  // Each add_head puts its node first, so b leads and links on to a.
  EXPECT_EQ(&b.hnode, head.first);
  EXPECT_EQ(&a.hnode, b.hnode.next);
  uni_hlist_del_init(&b.hnode);
  EXPECT_TRUE(uni_hlist_unhashed(&b.hnode));
  EXPECT_EQ(&a.hnode, head.first);
  uni_hlist_del_init(&b.hnode);   // an unlinked node stays as it is
  // Removing the only node left makes the head empty again.
  uni_hlist_del(&a.hnode);
  EXPECT_TRUE(uni_hlist_empty(&head));
}

}  // namespace
