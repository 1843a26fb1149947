// Runs an outside program (ffprobe, ffmpeg, gst-launch-1.0) from a test with
// its output captured and a deadline, without a shell.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

struct ProgramResult {
  bool started = false;
  bool timed_out = false;
  int status = -1;     // exit status, or -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// A started program whose output is collected until Wait().
class Program {
 public:
  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  bool Start(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int result = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (result != 0) {
      close(pipe_fds[0]);
      return false;
    }
    pid_ = pid;
    fd_ = pipe_fds[0];
    return true;
  }

  // Reads output until it holds text (true), or the program closes its
  // output or the deadline passes (false). What was read stays for Wait().
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (output_.find(text) == std::string::npos) {
      if (fd_ < 0 || !ReadSome(end)) return false;
    }
    return true;
  }

  // Collects output until the program ends or the deadline passes (then it
  // is killed).
  ProgramResult Wait(std::chrono::milliseconds deadline) {
    ProgramResult result;
    result.started = pid_ > 0;
    if (pid_ <= 0) return result;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (fd_ >= 0) {
      if (!ReadSome(end) && fd_ >= 0) {
        result.timed_out = true;
        break;
      }
    }
    if (result.timed_out) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!result.timed_out && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    result.output = output_;
    return result;
  }

 private:
  // Waits for output until end and appends it: false when the deadline
  // passed, or when the output closed (fd_ is then -1).
  bool ReadSome(std::chrono::steady_clock::time_point end) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd poll_fd = {fd_, POLLIN, 0};
      if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t got = read(fd_, chunk, sizeof(chunk));
      if (got <= 0) {
        close(fd_);
        fd_ = -1;
        return false;
      }
      output_.append(chunk, static_cast<size_t>(got));
      return true;
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

inline ProgramResult RunProgram(const std::vector<std::string>& argv,
                                std::chrono::milliseconds deadline) {
  Program program;
  if (!program.Start(argv)) return ProgramResult{};
  return program.Wait(deadline);
}

}  // namespace test_support
