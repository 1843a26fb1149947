// Runs the SIP user-agent layer on a thread of its own over loopback, as the
// door station runs it, and records its events for the test to wait on.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sipua/media.h"

struct SipuaEvent {
  struct ua* ua;
  enum ua_event ev;
  struct call* call;
  std::string text;
};

class SipuaStack {
 public:
  // Before the loop starts, on the stack's thread (modules, codecs).
  explicit SipuaStack(std::function<void()> setup = nullptr, bool tcp = true) {
    char folder[] = "/tmp/sipua.XXXXXX";
    folder_ = mkdtemp(folder);
    thread_ = std::thread([this, setup, tcp] {
      libre_init();
      sipua_conf_path_set(folder_.c_str());
      int err = sipua_configure();
      snprintf(sipua_config()->net_ifname, sizeof(sipua_config()->net_ifname), "lo");
      if (err == 0) err = sipua_init("sipua-test", true, tcp, false);
      if (err == 0) err = g711_init();
      if (err == 0) err = uag_event_register(EventHandler, this);
      if (err == 0 && setup) setup();
      {
        std::lock_guard<std::mutex> guard(lock_);
        init_err_ = err;
        ready_ = true;
      }
      changed_.notify_all();
      if (err == 0) sipua_main();
      uag_event_unregister(EventHandler);
      sipua_close();
      g711_close();
      libre_close();
    });
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return ready_; });
  }

  ~SipuaStack() {
    Stop();
    std::string config = folder_ + "/config";
    unlink(config.c_str());
    rmdir(folder_.c_str());
  }

  // Ends the loop and its thread (once); no callback runs afterwards.
  void Stop() {
    if (!thread_.joinable()) return;
    sipua_stop();
    thread_.join();
  }

  int init_err() const { return init_err_; }
  const std::string& folder() const { return folder_; }

  // Runs fn with the stack entered from this thread; returns its result.
  template <typename F>
  auto Do(F fn) {
    sipua_thread_enter();
    auto result = fn();
    sipua_thread_leave();
    return result;
  }

  // Waits for an event matching pred that arrived after index `after`;
  // returns its index or -1.
  int WaitEvent(std::function<bool(const SipuaEvent&)> pred, size_t after = 0, int seconds = 5) {
    std::unique_lock<std::mutex> guard(lock_);
    int found = -1;
    changed_.wait_for(guard, std::chrono::seconds(seconds), [&] {
      for (size_t i = after; i < events_.size(); ++i) {
        if (pred(events_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int WaitEvent(struct ua* ua, enum ua_event ev, size_t after = 0, int seconds = 5) {
    return WaitEvent([ua, ev](const SipuaEvent& e) { return e.ua == ua && e.ev == ev; }, after, seconds);
  }
  SipuaEvent EventAt(int index) {
    std::lock_guard<std::mutex> guard(lock_);
    return events_.at(static_cast<size_t>(index));
  }
  size_t EventCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_.size();
  }
  // Something the test records from a stack callback; wakes WaitFor.
  void Notify(std::function<void()> record) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      record();
    }
    changed_.notify_all();
  }
  bool WaitFor(std::function<bool()> pred, int seconds = 5) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(seconds), pred);
  }

  // Extra work of a test on every event (on the stack's thread).
  std::function<void(const SipuaEvent&)> on_event;

 private:
  static void EventHandler(struct ua* ua, enum ua_event ev, struct call* call, const char* text, void* arg) {
    SipuaStack* self = static_cast<SipuaStack*>(arg);
    SipuaEvent event{ua, ev, call, text != nullptr ? text : ""};
    self->Notify([&] { self->events_.push_back(event); });
    if (self->on_event) self->on_event(event);
  }

  std::string folder_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false;
  int init_err_ = -1;
  std::vector<SipuaEvent> events_;
};
