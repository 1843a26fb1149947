// The simulated board's chronyd (see SimChronyd.h).
#include "SimChronyd.h"

#include <sys/time.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <vector>

#include "platform/Clock.h"
#include "platform/Paths.h"

bool HostSimulateChronyd(const std::string& command) {
  std::istringstream words(command);
  std::vector<std::string> argv;
  for (std::string word; words >> word;) argv.push_back(word);
  // Only a command named exactly "/customer/chronyd" is simulated. Any other command takes the
  // normal unanswered path.
  if (argv.empty() || argv[0] != "/customer/chronyd") return false;
  bool measure = false;
  std::string log_path;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-Q") measure = true;
    if (argv[i] == "-l" && i + 1 < argv.size()) log_path = argv[i + 1];
  }
  // Without both -Q and a -l path, the caller handles the command as an ordinary unanswered one.
  if (!measure || log_path.empty()) return false;
  // Like the real one: how far the clock it reads (the board's) is from the
  // server's time (the host's, UTC).
  struct timeval host, board;
  gettimeofday(&host, nullptr);
  Plat_GetClock(&board);
  // The result is positive when the board clock is behind the host clock.
  const int64_t wrong_us = (static_cast<int64_t>(host.tv_sec) - board.tv_sec) * 1000000 + (host.tv_usec - board.tv_usec);
  const std::string path = Plat_Path(log_path);
  Plat_MakeParentDirs(path);
  FILE* log = fopen(path.c_str(), "w");
  // If the log cannot be created, returning false lets the command be answered like any unanswered
  // one, with status 0.
  if (log == nullptr) return false;
  const int64_t whole = wrong_us / 1000000;
  // The whole seconds carry the sign and the fraction is kept positive. For -1.5 s this gives -1
  // and 500000, printed "-1.500000". For -0.25 s the whole part is 0, so the "-" is added by hand.
  const int64_t part = (wrong_us < 0 ? -wrong_us : wrong_us) % 1000000;
  fprintf(log, "System clock wrong by %s%" PRId64 ".%06" PRId64 " seconds\n", wrong_us < 0 && whole == 0 ? "-" : "",
          whole, part);
  fclose(log);
  return true;
}
