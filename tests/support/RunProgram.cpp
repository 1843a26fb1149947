#include "RunProgram.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

std::string RunProgram(const std::vector<std::string>& argv, int* status, bool errors) {
  int out[2];
  if (argv.empty() || pipe(out) != 0) return "";
  // Made before the fork: in a program with threads the child may only
  // exec (a lock another thread held stays held in it).
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], errors ? 2 : 1);
    close(out[0]);
    close(out[1]);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char chunk[512];
  ssize_t got;
  while ((got = read(out[0], chunk, sizeof(chunk))) > 0) text.append(chunk, static_cast<size_t>(got));
  close(out[0]);
  int ignored = 0;
  waitpid(child, status ? status : &ignored, 0);
  return text;
}

bool HaveProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (access((folder + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}
