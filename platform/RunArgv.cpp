// Fork and exec with the child's standard output through a pipe.
#include "RunArgv.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

int PlatRunArgv(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return -1;
  // Made before the fork: the program runs many threads, and a lock one of
  // them held (the allocator's, the log's) stays held in the child, which
  // therefore only redirects and execs.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return -1;
  }
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out_pipe[1]);
  char chunk[512];
  ssize_t got;
  if (output) output->clear();
  // A signal for this process (the program handles several) must not cut
  // the output short or lose the child.
  while ((got = read(out_pipe[0], chunk, sizeof(chunk))) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (output) output->append(chunk, static_cast<size_t>(got));
  }
  close(out_pipe[0]);
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
