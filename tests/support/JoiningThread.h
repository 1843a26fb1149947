// A thread a test starts, owned so that it is stopped and joined however the
// test leaves: a failed ASSERT returns early, and a std::thread still
// joinable when it goes ends the whole program (std::terminate), so every
// later case of a whole run goes unreported; a std::async future left behind
// waits in its destructor for a call that may never return.
//
//   test_support::JoiningThread reader([&] { Read(&app); }, [&] { app.stop = true; });
//   test_support::JoiningThread listener([] { return orvi_p2p_rtc_listen(); },
//                                        [] { orvi_p2p_rtc_listen_break(); });
//   ASSERT_EQ(listener.wait_for(std::chrono::seconds(30)), std::future_status::ready);
//   int handle = listener.get();
//
// Declare it after everything its body touches: locals go in reverse order,
// so the thread is joined before that state is.
#pragma once

#include <functional>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace test_support {

template <typename Result = void>
class JoiningThread {
 public:
  // Runs body on a thread of its own. stop (may be empty) must make a body
  // still running return; it is called once, by the destructor or Stop(),
  // only when the thread has not been joined yet (it may have ended already).
  template <typename Body>
  explicit JoiningThread(Body body, std::function<void()> stop = nullptr) : stop_(std::move(stop)) {
    std::packaged_task<Result()> task(std::move(body));
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~JoiningThread() { Stop(); }
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;

  // Stops the body and joins its thread.
  void Stop() {
    if (!thread_.joinable()) return;
    if (stop_) stop_();
    thread_.join();
  }
  // Joins a thread that ends by itself, without the stop.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Joined() const { return !thread_.joinable(); }

  // The body's result, as a std::future gives it (get() once, after the
  // body returned; it joins the thread too).
  template <typename Rep, typename Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& limit) const {
    return result_.wait_for(limit);
  }
  Result get() {
    Join();
    return result_.get();
  }

 private:
  std::function<void()> stop_;
  std::future<Result> result_;
  std::thread thread_;
};

template <typename Body>
JoiningThread(Body) -> JoiningThread<std::invoke_result_t<Body>>;
template <typename Body, typename Stop>
JoiningThread(Body, Stop) -> JoiningThread<std::invoke_result_t<Body>>;

}  // namespace test_support
