// Fills the process's descriptor table so that every descriptor opened while
// it lives is numbered above select()'s limit (FD_SETSIZE, 1024), as after a
// flood of connections: the soft descriptor limit is raised and /dev/null is
// opened until the lowest free number is past the limit. The destructor
// closes them and restores the limit, so later tests see the table as it was.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <vector>

class HighDescriptors {
 public:
  // above: how far past FD_SETSIZE the lowest free descriptor lies.
  explicit HighDescriptors(int above = 64) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    const rlim_t wanted = FD_SETSIZE + above + 1024;
    // Tests run as root, which may raise the hard limit too.
    if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < wanted) raised.rlim_max = wanted;
    if (raised.rlim_cur < wanted) raised.rlim_cur = wanted;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ADD_FAILURE() << "cannot fill the descriptor table";
        break;
      }
      filler_.push_back(fd);
      if (fd >= FD_SETSIZE + above) break;
    }
  }
  ~HighDescriptors() {
    for (int fd : filler_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  HighDescriptors(const HighDescriptors&) = delete;
  HighDescriptors& operator=(const HighDescriptors&) = delete;

  // The number the next descriptor gets is at least this.
  int Lowest() const { return filler_.empty() ? 0 : filler_.back() + 1; }

 private:
  rlimit saved_{};
  std::vector<int> filler_;
};
