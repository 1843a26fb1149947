// The "cmmod" message module: handler table, delivery, timer messages and
// reference-counted data.
#include "orvi_base/sys_serv/cmmod.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <map>
#include <thread>
#include <vector>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/sys_serv/rfc_data.h"
#include "orvi_base/sys_serv/sys_timer.h"
#include "FreshProcess.h"
#include "sdk_test_env.h"

namespace {

using sdktest::Counter;

// Shared by the test and the handler thread. The mutex guards got and thread_name, and count
// signals progress.
struct Delivery {
  std::mutex mutex;
  std::vector<std::pair<int, int>> got;   // (producer, sequence)
  std::string thread_name;
  Counter count;
};

Delivery* g_delivery = nullptr;

void CountedHandler(MessageInfo* msg) {
  // The handler owns the message data and releases it with Free, because producers allocate it
  // with Malloc.
  auto* value = static_cast<int*>(msg->pMsgData);
  {
    std::lock_guard<std::mutex> lock(g_delivery->mutex);
    // Records the name of the thread the handler first runs on, so the test can check it ran on
    // the module's thread.
    if (g_delivery->thread_name.empty()) {
      char name[32] = {0};
      prctl(PR_GET_NAME, name, 0, 0, 0);
      g_delivery->thread_name = name;
    }
    if (value != nullptr) g_delivery->got.emplace_back(value[0], value[1]);
  }
  Free(value);
  // Counting happens after the lock is dropped and after got is updated, so a waiter that sees the
  // count can read got in full.
  g_delivery->count.Add();
}

void MarkerHandler(MessageInfo*) { g_delivery->count.Add(); }

class CmmodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    ASSERT_EQ(0, cmmod_init());
    // One record for the whole program: the module thread may outlive a test.
    static Delivery* delivery = new Delivery;
    g_delivery = delivery;
    std::lock_guard<std::mutex> lock(g_delivery->mutex);
    g_delivery->got.clear();
    g_delivery->thread_name.clear();
    g_delivery->count.Reset();
  }
};

// The module lives for the process once started: a process where no test
// started it shows the calls before init.
TEST(CmmodNoModuleTest, CallsBeforeInitAreRefused) {
  EXPECT_IN_FRESH_PROCESS({
    sdktest::EnsureBase();
    uint16_t id = 0;
    EXPECT_EQ(OPRT_INVALID_PARM, cmmod_get_free_msgid(&id));
    EXPECT_EQ(OPRT_INVALID_PARM, cmmod_post_msg(0, nullptr, 0));
    EXPECT_EQ(OPRT_INVALID_PARM, cmmod_reg_msgcb(0, MarkerHandler));
  });
}

// The table starts with 4 slots. get_free_msgid returns the lowest free id without reserving it.
// Once all 4 slots are registered, asking for an id grows the table to 8 (ids 4..7), so 7 can be
// registered and 8 cannot. Unregistering 2 makes 2 the lowest free id again.
TEST_F(CmmodTest, HandlerTableGrowsByFourSlots) {
  // The table only grows over a process: its sizes show in a fresh one.
  EXPECT_IN_FRESH_PROCESS({
    uint16_t id = 99;
    ASSERT_EQ(0, cmmod_get_free_msgid(&id));
    EXPECT_EQ(0, id);
    ASSERT_EQ(0, cmmod_get_free_msgid(&id));
    EXPECT_EQ(0, id);   // not reserved until registered
    for (uint16_t i = 0; i < 4; ++i) {
      ASSERT_EQ(0, cmmod_get_free_msgid(&id));
      EXPECT_EQ(i, id);
      ASSERT_EQ(0, cmmod_reg_msgcb(id, MarkerHandler));
    }
    // Registering beyond the table is refused until the table grows.
    EXPECT_EQ(OPRT_INVALID_PARM, cmmod_reg_msgcb(4, MarkerHandler));
    ASSERT_EQ(0, cmmod_get_free_msgid(&id));
    EXPECT_EQ(4, id);
    EXPECT_EQ(0, cmmod_reg_msgcb(7, MarkerHandler));
    EXPECT_EQ(OPRT_INVALID_PARM, cmmod_reg_msgcb(8, MarkerHandler));
    EXPECT_EQ(OPRT_INVALID_PARM, cmmod_reg_msgcb(5, nullptr));

    ASSERT_EQ(0, cmmod_unreg_msgcb(2));
    ASSERT_EQ(0, cmmod_get_free_msgid(&id));
    EXPECT_EQ(2, id);
    EXPECT_EQ(OPRT_INVALID_PARM, cmmod_unreg_msgcb(8));
  });
}

// Four producers post 250 messages each, 1000 in all. Each producer's sequence numbers must arrive
// exactly once and in order, all on the thread named "cmmod".
TEST_F(CmmodTest, EveryMessageIsDeliveredOnceInPostingOrder) {
  uint16_t id = 0;
  ASSERT_EQ(0, cmmod_get_free_msgid(&id));
  ASSERT_EQ(0, cmmod_reg_msgcb(id, CountedHandler));
  const int kProducers = 4;
  const int kMessages = 250;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, id] {
      for (int s = 0; s < kMessages; ++s) {
        auto* value = static_cast<int*>(Malloc(2 * sizeof(int)));
        value[0] = p;
        value[1] = s;
        ASSERT_EQ(0, cmmod_post_msg(id, value, 2 * sizeof(int)));
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(g_delivery->count.WaitAtLeast(kProducers * kMessages, 10000));

  std::lock_guard<std::mutex> lock(g_delivery->mutex);
  EXPECT_EQ("cmmod", g_delivery->thread_name);
  ASSERT_EQ(static_cast<size_t>(kProducers * kMessages), g_delivery->got.size());
  // A producer seen for the first time expects sequence 0, because map access default-initialises
  // the entry to 0.
  std::map<int, int> next;   // each producer's messages arrive once, in order
  for (const auto& [producer, seq] : g_delivery->got) {
    EXPECT_EQ(next[producer], seq) << "producer " << producer;
    next[producer] = seq + 1;
  }
}

TEST_F(CmmodTest, MessagesWithoutHandlerAreDropped) {
  uint16_t counted = 0, marker = 0;
  ASSERT_EQ(0, cmmod_get_free_msgid(&counted));
  ASSERT_EQ(0, cmmod_reg_msgcb(counted, CountedHandler));
  ASSERT_EQ(0, cmmod_get_free_msgid(&marker));
  ASSERT_EQ(0, cmmod_reg_msgcb(marker, MarkerHandler));
  // The data is static and checked afterwards, which shows dropped messages neither hand it to a
  // handler nor free it.
  static int untouched[2] = {7, 7};
  // An empty slot, and ids beyond the table (also as 16-bit values).
  ASSERT_EQ(0, cmmod_post_msg(marker + 1, untouched, sizeof(untouched)));
  ASSERT_EQ(0, cmmod_post_msg(1000, untouched, sizeof(untouched)));
  ASSERT_EQ(0, cmmod_post_msg(-1, untouched, sizeof(untouched)));
  ASSERT_EQ(0, cmmod_post_msg(marker, nullptr, 0));
  // Messages are handled in posting order and the marker message is posted last. So when its count
  // arrives, the three earlier messages have already been dropped, and the count is exactly 1.
  ASSERT_TRUE(g_delivery->count.WaitAtLeast(1));
  EXPECT_EQ(1, g_delivery->count.Get());
  EXPECT_EQ(7, untouched[0]);
}

std::vector<uint8_t>* g_copied = nullptr;
// The data is the module's copy, so the handler frees it after copying it out.
void CopyHandler(MessageInfo* msg) {
  auto* bytes = static_cast<uint8_t*>(msg->pMsgData);
  g_copied->assign(bytes, bytes + msg->msgDataLen);
  Free(msg->pMsgData);
  g_delivery->count.Add();
}

TEST_F(CmmodTest, PostCopyHandsTheHandlerItsOwnCopy) {
  g_copied = new std::vector<uint8_t>;
  uint16_t id = 0;
  ASSERT_EQ(0, cmmod_get_free_msgid(&id));
  ASSERT_EQ(0, cmmod_reg_msgcb(id, CopyHandler));
  uint8_t data[300];
  for (int i = 0; i < 300; ++i) data[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(0, cmmod_post_msg_copy(id, data, sizeof(data)));
  // The source is zeroed after posting, which shows the copy is taken at post time.
  memset(data, 0, sizeof(data));
  ASSERT_TRUE(g_delivery->count.WaitAtLeast(1));
  ASSERT_EQ(300u, g_copied->size());
  EXPECT_EQ(static_cast<uint8_t>(299), (*g_copied)[299]);
}

struct TmState {
  Counter fired;
  std::string thread_name;
  int calls = 0;
  // calls starts at 1 on the first expiry, so stop_after 0 never matches.
  int stop_after = 0;   // release itself after this many expiries (0: never)
};

// Never destroyed: a callback may still be on its way out when a test ends.
TmState* NewTmState() {
  // States are kept for the whole process and never destroyed.
  static auto* keep = new std::vector<TmState*>;
  keep->push_back(new TmState);
  return keep->back();
}

void TmCallback(TmMsg* tm) {
  auto* state = static_cast<TmState*>(tm->data);
  // thread_name is written only on the first call, before fired.Add, so a test that has waited on
  // fired can read it.
  if (state->calls == 0) {   // written once, before the first signal
    char name[32] = {0};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    state->thread_name = name;
  }
  // When calls reaches stop_after, the callback releases its own timer message from inside the
  // callback.
  if (++state->calls == state->stop_after) cmmod_release_tm_msg(tm);
  state->fired.Add();   // last: the test may go on from here
}

TEST_F(CmmodTest, TimerMessagesRunOnTheModuleThread) {
  TmState* once = NewTmState();
  TmState* cyclic = NewTmState();
  TmMsg* once_msg = nullptr;
  TmMsg* cyclic_msg = nullptr;
  ASSERT_EQ(0, cmmod_cr_tm_msg_hand(TmCallback, once, &once_msg));
  ASSERT_EQ(0, cmmod_cr_tm_msg_hand(TmCallback, cyclic, &cyclic_msg));
  EXPECT_NE(once_msg->msg_id, cyclic_msg->msg_id);
  EXPECT_EQ(OPRT_INVALID_PARM, cmmod_cr_tm_msg_hand(nullptr, nullptr, &once_msg));

  // A third argument of 0 fires once and 1 repeats. The once timer fires a single time, while the
  // cyclic one reaches at least 4 expiries.
  ASSERT_EQ(0, cmmod_start_tm_msg(once_msg, 20, 0));
  ASSERT_EQ(0, cmmod_start_tm_msg(cyclic_msg, 10, 1));
  ASSERT_TRUE(once->fired.WaitAtLeast(1));
  ASSERT_TRUE(cyclic->fired.WaitAtLeast(4));
  EXPECT_EQ("cmmod", cyclic->thread_name);

  ASSERT_EQ(0, cmmod_stop_tm_msg(cyclic_msg));
  // After stopping, the cyclic timer no longer runs. The once timer has also stopped after its
  // single expiry.
  EXPECT_EQ(0, IsThisSysTimerRun(cyclic_msg->timer_id));
  EXPECT_EQ(1, once->fired.Get());
  EXPECT_EQ(0, IsThisSysTimerRun(once_msg->timer_id));
  EXPECT_EQ(OPRT_INVALID_PARM, cmmod_start_tm_msg(nullptr, 10, 0));
  EXPECT_EQ(OPRT_INVALID_PARM, cmmod_stop_tm_msg(nullptr));
  // A null release is accepted without effect.
  cmmod_release_tm_msg(nullptr);
}

TEST_F(CmmodTest, ReleasedTimerMessageFiresNoMore) {
  TmState* first = NewTmState();
  first->stop_after = 3;
  TmMsg* first_msg = nullptr;
  ASSERT_EQ(0, cmmod_cr_tm_msg_hand(TmCallback, first, &first_msg));
  uint16_t first_id = first_msg->msg_id;
  ASSERT_EQ(0, cmmod_start_tm_msg(first_msg, 10, 1));
  // The first message releases itself on its third expiry, which frees its message id.
  ASSERT_TRUE(first->fired.WaitAtLeast(3));

  // The next timer message takes the freed slot; messages of the first one
  // still queued must not reach it, nor the first callback.
  TmState* second = NewTmState();
  TmMsg* second_msg = nullptr;
  ASSERT_EQ(0, cmmod_cr_tm_msg_hand(TmCallback, second, &second_msg));
  // The new timer message reuses the freed id. The counts show that messages of the released timer
  // still in the queue reach neither callback.
  EXPECT_EQ(first_id, second_msg->msg_id);
  ASSERT_EQ(0, cmmod_start_tm_msg(second_msg, 60, 0));
  ASSERT_TRUE(second->fired.WaitAtLeast(1));
  EXPECT_EQ(3, first->fired.Get());
  EXPECT_EQ(1, second->fired.Get());
  cmmod_release_tm_msg(second_msg);   // fired once and stopped: safe here
}

TEST(RfcDataTest, LastReleaseFreesCopiedOrOwnedData) {
  sdktest::EnsureBase();
  char text[] = "payload";
  // A third argument of 1 copies the data, so data points elsewhere. The fourth argument is the
  // starting count: ref goes 1, then 2, then back to 1.
  RefCountedData* copied = cr_rfc_data(text, sizeof(text), 1, 1);
  ASSERT_NE(nullptr, copied);
  EXPECT_NE(static_cast<void*>(text), copied->data);
  EXPECT_STREQ("payload", static_cast<char*>(copied->data));
  EXPECT_EQ(0, rfc_data_add_ref(copied));
  EXPECT_EQ(2u, copied->ref);
  EXPECT_EQ(0, rfc_data_release(copied));
  EXPECT_EQ(1u, copied->ref);
  EXPECT_EQ(0, rfc_data_release(copied));   // freed here (the sanitizer build checks)

  void* owned = Malloc(1000);
  // A third argument of 0 takes the pointer as given, and the last release frees it.
  RefCountedData* taken = cr_rfc_data(owned, 1000, 0, 1);
  ASSERT_NE(nullptr, taken);
  EXPECT_EQ(owned, taken->data);
  EXPECT_EQ(0, rfc_data_release(taken));

  RefCountedData* destroyed = cr_rfc_data(text, sizeof(text), 1, 5);
  // The sequence is destroyed while its count is still 5.
  EXPECT_EQ(0, rfc_data_destroy(destroyed));

  // Null data or a length of zero creates nothing.
  EXPECT_EQ(nullptr, cr_rfc_data(nullptr, 4, 1, 1));
  EXPECT_EQ(nullptr, cr_rfc_data(text, 0, 1, 1));
  EXPECT_EQ(OPRT_INVALID_PARM, rfc_data_release(nullptr));
  EXPECT_EQ(OPRT_INVALID_PARM, rfc_data_add_ref(nullptr));
}

}  // namespace
