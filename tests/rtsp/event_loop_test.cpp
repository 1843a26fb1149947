// Event loop and task schedulers: scheduler choice, task queue and wake-up,
// channel registration and dispatch, bounded task passes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestWait.h"
#include "rtsp/Channel.h"
#include "rtsp/EpollTaskScheduler.h"
#include "rtsp/EventLoop.h"
#include "rtsp/SelectTaskScheduler.h"
#include "JoiningThread.h"
#include "ThreadsNamed.h"

using namespace rtsp;
using rtsp_test::Ready;

namespace {

struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

}  // namespace

TEST(Channel, DispatchOrderAndCloseBeforeError) {
  struct Case {
    uint32_t events;
    std::string expected;
  };
  const Case cases[] = {
      {EVENT_IN, "r"},
      {EVENT_PRI, "r"},
      {EVENT_OUT, "w"},
      {EVENT_IN | EVENT_OUT, "rw"},
      {EVENT_HUP, "c"},
      {EVENT_ERR, "e"},
      {EVENT_HUP | EVENT_ERR, "c"},
      {EVENT_IN | EVENT_OUT | EVENT_ERR, "rwe"},
      {EVENT_NONE, ""},
  };
  for (const Case& c : cases) {
    std::string calls;
    Channel channel(5);
    channel.SetReadCallback([&] { calls += 'r'; });
    channel.SetWriteCallback([&] { calls += 'w'; });
    channel.SetCloseCallback([&] { calls += 'c'; });
    channel.SetErrorCallback([&] { calls += 'e'; });
    channel.DispatchEvents(c.events);
    EXPECT_EQ(calls, c.expected) << "events " << c.events;
  }
  Channel defaults(6);  // default callbacks do nothing
  defaults.DispatchEvents(EVENT_IN | EVENT_OUT | EVENT_HUP);
}

TEST(Channel, MaskBits) {
  Channel channel(3);
  EXPECT_TRUE(channel.HasNoEvents());
  channel.EnableReading();
  channel.EnableWriting();
  EXPECT_TRUE(channel.IsReading());
  EXPECT_TRUE(channel.IsWriting());
  channel.DisableWriting();
  EXPECT_FALSE(channel.IsWriting());
  EXPECT_EQ(channel.GetEvents(), static_cast<uint32_t>(EVENT_IN));
  channel.DisableReading();
  EXPECT_TRUE(channel.HasNoEvents());
}

TEST(EventLoop, ThreadCountZeroBuildsOneScheduler) {
  EventLoop loop(0);
  auto first = loop.NextTaskScheduler();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetId(), 0);
  EXPECT_EQ(loop.NextTaskScheduler(), first);
  EXPECT_EQ(loop.NextTaskScheduler(), first);
}

TEST(EventLoop, ConnectionsGoRoundRobinSkippingSchedulerZero) {
  EventLoop loop(3);
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(loop.NextTaskScheduler()->GetId());
  EXPECT_EQ(ids, std::vector<int>({1, 2, 1, 2, 1}));
}

TEST(EventLoop, StoppedLoopRefusesWork) {
  EventLoop loop;
  loop.Stop();
  loop.Stop();
  EXPECT_EQ(loop.NextTaskScheduler(), nullptr);
  EXPECT_FALSE(loop.QueueTask([] {}));
  EXPECT_EQ(loop.AddTimer([] { return false; }, 1), 0u);
}

TEST(EventLoop, ImmediateDestructionEndsTheThreads) {
  // Stop() can come before the threads reach their loops; every thread ends
  // with the destructor. The loop's own threads are followed: one that an
  // earlier case let go may still be ending meanwhile.
  for (int i = 0; i < 20; ++i) {
    std::set<std::string> made;
    {
      const std::set<std::string> before = ThreadIds();
      ASSERT_FALSE(before.empty());
      EventLoop loop(2);
      for (const std::string& id : ThreadIds()) {
        if (!before.count(id)) made.insert(id);
      }
      EXPECT_EQ(made.size(), 2u) << i;
    }
    // A joined thread leaves /proc a moment after the join returns (the
    // kernel wakes the joiner before it reaps the thread; under qemu-user
    // later still), so its going is waited for, within a bound.
    auto gone = [&made] {
      const std::set<std::string> after = ThreadIds();
      for (const std::string& id : made) {
        if (after.count(id) != 0) return false;
      }
      return true;
    };
    EXPECT_TRUE(rtsp_test::WaitFor(gone)) << i;
  }
}

TEST(EventLoop, TaskFromAnotherThreadWakesTheIdleLoop) {
  EventLoop loop;
  // No timers and no traffic: the scheduler blocks without limit until woken.
  std::promise<std::thread::id> ran;
  auto future = ran.get_future();
  std::thread producer([&] {
    EXPECT_TRUE(loop.QueueTask([&] { ran.set_value(std::this_thread::get_id()); }));
  });
  producer.join();
  ASSERT_TRUE(Ready(future));
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

// Tasks queued while the scheduler is between its wake-up and its drain of
// the pipe must still wake it later: every task of a bursty producer runs.
TEST(EventLoop, NoWakeUpIsLostBetweenBursts) {
  EventLoop loop;
  constexpr int kBursts = 3000;
  std::atomic<int> done{0};
  std::thread producers[2];
  for (auto& producer : producers) {
    producer = std::thread([&] {
      for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < 3; ++i) loop.QueueTask([&] { done++; });
        if (burst % 2 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& producer : producers) producer.join();
  // No timer and no other traffic: only the pipe can wake the loop now.
  EXPECT_TRUE(rtsp_test::WaitFor([&] { return done.load() == 2 * kBursts * 3; }));
  EXPECT_EQ(done.load(), 2 * kBursts * 3);
}

TEST(EventLoop, TimerAddedFromAnotherThreadRunsOnTheLoop) {
  std::promise<bool> fired;  // before the loop: it outlives the loop's thread
  auto future = fired.get_future();
  EventLoop loop;
  auto scheduler = loop.NextTaskScheduler();
  loop.QueueTask([] {});  // the wait after this task sees the timer
  loop.AddTimer(
      [&, scheduler] {
        fired.set_value(scheduler->IsInLoopThread());
        return false;
      },
      1);
  loop.QueueTask([] {});
  ASSERT_TRUE(Ready(future));
  EXPECT_TRUE(future.get());
}

TEST(EventLoop, TaskQueuedByATaskRunsToo) {
  std::promise<void> inner_ran;  // before the loop: it outlives the loop's thread
  auto future = inner_ran.get_future();
  EventLoop loop;
  loop.QueueTask([&] { loop.QueueTask([&] { inner_ran.set_value(); }); });
  EXPECT_TRUE(Ready(future));
}

TEST(EventLoop, EndlessTaskChainDoesNotStarveTimersOrSockets) {
  EventLoop loop;
  auto scheduler = loop.NextTaskScheduler();
  std::atomic<bool> stop_chain{false};
  std::function<void()> chain = [&] {
    if (!stop_chain.load()) scheduler->QueueTask(chain);
  };
  ASSERT_TRUE(scheduler->QueueTask(chain));

  std::promise<void> timer_fired;
  auto timer_future = timer_fired.get_future();
  scheduler->AddTimer([&] { timer_fired.set_value(); return false; }, 1);

  SocketPair pair;
  std::promise<void> read_ready;
  auto read_future = read_ready.get_future();
  auto channel = std::make_shared<Channel>(pair.fds[0]);
  bool read_once = false;
  channel->SetReadCallback([&] {
    char byte;
    if (read(pair.fds[0], &byte, 1) == 1 && !read_once) {
      read_once = true;
      read_ready.set_value();
    }
  });
  channel->EnableReading();
  scheduler->UpdateChannel(channel);
  std::promise<void> drained;
  auto drained_future = drained.get_future();
  // On any return the loop's thread ends before what its tasks use goes.
  struct StopLoop {
    EventLoop& loop;
    ~StopLoop() { loop.Stop(); }
  } stop_loop{loop};
  ASSERT_EQ(write(pair.fds[1], "x", 1), 1);

  EXPECT_TRUE(Ready(timer_future));
  EXPECT_TRUE(Ready(read_future));
  stop_chain = true;
  scheduler->RemoveChannel(channel);
  scheduler->QueueTask([&] { drained.set_value(); });
  ASSERT_TRUE(Ready(drained_future));
}

TEST(TaskScheduler, FullRingRefusesTheTask) {
  EpollTaskScheduler scheduler(0);  // not running: nothing consumes
  const uint32_t capacity = TaskRing::kCapacity;
  for (uint32_t i = 0; i + 1 < capacity; ++i) ASSERT_TRUE(scheduler.QueueTask([] {}));
  EXPECT_TRUE(scheduler.QueueTask([] {}));  // 49999 pending: accepted
  EXPECT_EQ(scheduler.QueuedTasks(), capacity);
  EXPECT_FALSE(scheduler.QueueTask([] {}));  // 50000 pending: refused
  EXPECT_EQ(scheduler.QueuedTasks(), capacity);
  EXPECT_FALSE(scheduler.QueueTask(nullptr));
}

TEST(TaskRing, WrapsAroundInOrder) {
  TaskRing ring(3);
  std::vector<int> order;
  TaskFunction task;
  for (int round = 0; round < 4; ++round) {
    EXPECT_TRUE(ring.Push([&, round] { order.push_back(round * 10); }));
    EXPECT_TRUE(ring.Push([&, round] { order.push_back(round * 10 + 1); }));
    while (ring.Pop(task)) task();
  }
  EXPECT_EQ(order, std::vector<int>({0, 1, 10, 11, 20, 21, 30, 31}));
  EXPECT_FALSE(ring.Pop(task));
}

template <typename Scheduler>
void CheckRegistration() {
  Scheduler scheduler(0);  // driven by hand from the test thread
  SocketPair pair;
  int reads = 0;
  auto channel = std::make_shared<Channel>(pair.fds[0]);
  channel->SetReadCallback([&] {
    char buffer[16];
    if (read(pair.fds[0], buffer, sizeof(buffer)) > 0) ++reads;
  });

  scheduler.UpdateChannel(channel);  // empty mask, not registered: nothing
  ASSERT_EQ(write(pair.fds[1], "a", 1), 1);
  EXPECT_TRUE(scheduler.WaitForEvents(0));
  EXPECT_EQ(reads, 0);

  channel->EnableReading();
  scheduler.UpdateChannel(channel);
  EXPECT_TRUE(scheduler.WaitForEvents(1000));
  EXPECT_EQ(reads, 1);

  channel->DisableReading();
  scheduler.UpdateChannel(channel);  // empty mask, registered: removed
  ASSERT_EQ(write(pair.fds[1], "b", 1), 1);
  EXPECT_TRUE(scheduler.WaitForEvents(0));
  EXPECT_EQ(reads, 1);

  channel->EnableReading();
  scheduler.UpdateChannel(channel);
  scheduler.RemoveChannel(channel);
  EXPECT_TRUE(scheduler.WaitForEvents(0));
  EXPECT_EQ(reads, 1);
}

TEST(EpollTaskScheduler, RegistrationFollowsTheMask) { CheckRegistration<EpollTaskScheduler>(); }

TEST(SelectTaskScheduler, RegistrationFollowsTheMask) { CheckRegistration<SelectTaskScheduler>(); }

TEST(EpollTaskScheduler, ChannelRemovedBeforeDispatchIsNotCalled) {
  EpollTaskScheduler scheduler(0);
  SocketPair pair;
  bool called = false;
  auto channel = std::make_shared<Channel>(pair.fds[0]);
  channel->SetReadCallback([&] { called = true; });
  channel->EnableReading();
  scheduler.UpdateChannel(channel);
  ASSERT_EQ(write(pair.fds[1], "a", 1), 1);
  // Another owner takes the descriptor's slot: the old channel gets nothing.
  auto replacement = std::make_shared<Channel>(pair.fds[0]);
  bool replacement_called = false;
  replacement->SetReadCallback([&] { replacement_called = true; });
  replacement->EnableReading();
  scheduler.RemoveChannel(replacement);  // not the slot's holder: ignored
  scheduler.UpdateChannel(replacement);
  EXPECT_TRUE(scheduler.WaitForEvents(1000));
  EXPECT_FALSE(called);
  EXPECT_TRUE(replacement_called);
}

TEST(SelectTaskScheduler, RunsTasksAndStops) {
  std::promise<bool> ran;
  auto future = ran.get_future();
  auto scheduler = std::make_shared<SelectTaskScheduler>(0);
  test_support::JoiningThread thread([scheduler] { scheduler->Run(); }, [scheduler] { scheduler->Stop(); });
  scheduler->QueueTask([&] { ran.set_value(scheduler->IsInLoopThread()); });
  ASSERT_TRUE(Ready(future));
  EXPECT_TRUE(future.get());
}
