// How many threads of this process carry a name, for tests that check a
// module started (or stopped) its threads.
#pragma once

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>

inline int ThreadsNamed(const std::string& name) {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (struct dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    count += text == name.substr(0, 15);  // the kernel keeps 15 characters
  }
  closedir(tasks);
  return count;
}

// How many threads this process has.
inline int ThreadCount() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (struct dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// The kernel ids of this process's threads: a test follows the threads it
// made, whatever an earlier case's ending threads do meanwhile.
inline std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (struct dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ids.insert(entry->d_name);
  }
  closedir(tasks);
  return ids;
}
