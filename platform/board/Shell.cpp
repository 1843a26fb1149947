// The shell runner on the board.
#include "platform/Shell.h"

#include <errno.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "../RunArgv.h"

namespace {
int ExitStatus(int status) {
  // -1 from system or pclose means no child was started or waited for; a child killed by a signal
  // also gives -1.
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

// A null command returns -1 instead of reaching system, which would only test for a shell.
int Plat_System(const char* command) { return command ? ExitStatus(system(command)) : -1; }

int Plat_Popen(const char* command, std::string* output) {
  if (command == nullptr) return -1;
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return -1;
  char chunk[512];
  size_t got;
  if (output) output->clear();
  for (;;) {
    got = fread(chunk, 1, sizeof(chunk), pipe);
    if (output) output->append(chunk, got);
    // Any bytes read mean the stream may hold more; only a read of nothing ends or retries the
    // loop.
    if (got > 0) continue;
    // A signal for this process must not cut the output short.
    if (ferror(pipe) && errno == EINTR) {
      // Without clearing, ferror would stay true, so a later end of output with errno still EINTR
      // would loop forever.
      clearerr(pipe);
      continue;
    }
    break;
  }
  return ExitStatus(pclose(pipe));
}

// No shell here: the argument vector is run as it stands.
int Plat_Exec(const std::vector<std::string>& argv, std::string* output) { return PlatRunArgv(argv, output); }
