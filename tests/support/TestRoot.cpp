/*
 * Each TestRoot makes a fresh folder under /tmp, points the platform layer at it with Plat_SetRoot
 * and clears the canned shell answers; a device path maps to a host path by putting the root in
 * front. The destructor clears those hooks again, removes the message queues noted under sim/,
 * then deletes the whole tree. Journal and Record read a file's lines with their first word
 * dropped.
 */
#include "TestRoot.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/HostControl.h"
#include "platform/Paths.h"

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// The System V queues the code made under this root (their keys are noted in
// "sim/queue.<id>.key") outlive the process unless removed.
void RemoveQueues(const std::string& root) {
  std::string folder = root + "/sim";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Only names such as "queue.3.key" are taken: "queue." in front and ".key" at the end.
    if (name.compare(0, 6, "queue.") != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".key") != 0) continue;
    std::ifstream in(folder + "/" + name);
    long key = 0;
    if (!(in >> key)) continue;
    // Flags 0 only look up an existing queue; one already removed gives -1 and is passed over.
    int queue = msgget(static_cast<key_t>(key), 0);
    if (queue >= 0) msgctl(queue, IPC_RMID, nullptr);
  }
  closedir(dir);
}
}  // namespace

TestRoot::TestRoot() {
  char pattern[] = "/tmp/dpt.XXXXXX";
  char* made = mkdtemp(pattern);
  root_ = made ? made : "/tmp/dpt.failed";
  Plat_SetRoot(root_);
  Plat_ShellClearAnswers();
}

TestRoot::~TestRoot() {
  Plat_ShellClearAnswers();
  Plat_SetRebootHook(nullptr);
  RemoveQueues(root_);
  // FTW_DEPTH visits a folder's entries before the folder, so each remove finds it empty; FTW_PHYS
  // removes symbolic links themselves instead of following them.
  nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TestRoot::Host(const std::string& device_path) const { return root_ + device_path; }

void TestRoot::WriteFile(const std::string& device_path, const std::string& content) const {
  std::string path = Host(device_path);
  // The parent folders are made first, since the stream cannot create them.
  Plat_MakeParentDirs(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string TestRoot::ReadFile(const std::string& device_path) const {
  std::ifstream in(Host(device_path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool TestRoot::Exists(const std::string& device_path) const { return access(Host(device_path).c_str(), F_OK) == 0; }

std::vector<std::string> TestRoot::Journal(const std::string& name) const { return Record("/sim/" + name); }

std::vector<std::string> TestRoot::Record(const std::string& device_path) const {
  std::vector<std::string> lines;
  std::ifstream in(Host(device_path));
  std::string line;
  while (std::getline(in, line)) {
    // Everything up to the first space is dropped: "12.5 ping" gives "ping"; a line without a
    // space is kept whole.
    size_t blank = line.find(' ');
    lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return lines;
}
