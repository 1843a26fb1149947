// Holds a thread inside a step of its own, at a file it writes: the file is
// made a fifo, whose writers wait in their open until Release. The thread is
// then as far into its step as it gets, while the test runs another thread
// against it. Released, the fifo takes every write at once.
//
//   test_support::HeldWrites held(root.Host("/sys/class/gpio/gpio34/value"));
//   test_support::JoiningThread end([] { TimeTaskTick(); }, [&] { held.Release(); });
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <utility>

namespace test_support {

class HeldWrites {
 public:
  explicit HeldWrites(std::string path) : path_(std::move(path)) {
    unlink(path_.c_str());
    made_ = mkfifo(path_.c_str(), 0600) == 0;
  }
  ~HeldWrites() {
    Release();
    if (read_end_ >= 0) close(read_end_);
    if (write_end_ >= 0) close(write_end_);
  }
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

  bool Made() const { return made_; }
  // A read end lets the held writers through; a write end of our own keeps
  // later writers' opens from waiting for another reader.
  void Release() {
    if (read_end_ >= 0 || !made_) return;
    read_end_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    write_end_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }

 private:
  std::string path_;
  bool made_ = false;
  int read_end_ = -1;
  int write_end_ = -1;
};

// Whether a thread of this process sleeps in the kernel (on a lock, in a
// fifo's open): one that runs on is not yet as far as it goes.
inline bool ThreadSleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// Whether a thread of this process waits on the given lock (a mutex whose
// lock word starts the object, as glibc's do): its system call is a futex
// wait on that word.
inline bool ThreadWaitsOn(pid_t tid, const void* lock) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  unsigned long long word = 0;
  if (!(file >> number >> std::hex >> word)) return false;
  return number == SYS_futex && word == reinterpret_cast<uintptr_t>(lock);
}

// A thread's kernel id, noted by the thread itself as it starts, for the
// checks above; none holds before it has noted it.
class NotedThread {
 public:
  void Note() { tid_ = gettid(); }
  bool Sleeps() const {
    pid_t tid = tid_;
    return tid != 0 && ThreadSleeps(tid);
  }
  bool WaitsOn(const void* lock) const {
    pid_t tid = tid_;
    return tid != 0 && ThreadWaitsOn(tid, lock);
  }

 private:
  std::atomic<pid_t> tid_{0};
};

}  // namespace test_support
