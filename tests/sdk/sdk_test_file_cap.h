// Writes that fail half way, as on a full flash or card: for the length of a
// call no file of this process may grow past a given size (the file size
// limit, with its signal ignored), so a write that needs more stores what
// fits and then fails.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

namespace sdktest {

template <typename Call>
void WithFilesCappedAt(rlim_t bytes, Call call) {
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(0, sigaction(SIGXFSZ, &ignore, &before));
  struct rlimit capped = {bytes, saved.rlim_max};
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &capped));
  call();
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &before, nullptr);
}

}  // namespace sdktest
