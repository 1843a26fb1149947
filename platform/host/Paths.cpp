// Device path root of the simulated board: DOORPANEL_ROOT.
#include "platform/Paths.h"

#include <sys/ipc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "../GpioValueFiles.h"
#include "../PathCheck.h"
#include "platform/HostControl.h"

namespace {
std::mutex root_lock;
std::string root;
bool root_known = false;

const std::string& RootLocked() {
  if (!root_known) {
    const char* env = getenv("DOORPANEL_ROOT");
    if (env == nullptr || env[0] == '\0') {
      fprintf(stderr, "DOORPANEL_ROOT is not set: the simulated device needs a root folder\n");
      abort();
    }
    root = env;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    root_known = true;
  }
  return root;
}
}  // namespace

void Plat_SetRoot(const std::string& new_root) {
  {
    std::lock_guard<std::mutex> guard(root_lock);
    root = new_root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    root_known = true;
  }
  // Value files kept open belong to the old root.
  GpioForgetValueFiles();
}

const std::string& Plat_Root() {
  std::lock_guard<std::mutex> guard(root_lock);
  return RootLocked();
}

std::string Plat_Path(const char* path) {
  if (path == nullptr || PlatPathRefused(path)) return std::string();
  if (path[0] != '/') return path;
  return Plat_Root() + path;
}

std::string Plat_Path(const std::string& path) { return Plat_Path(path.c_str()); }

int Plat_MakeParentDirs(const std::string& mapped_path) {
  size_t slash = mapped_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;
  std::string dir = mapped_path.substr(0, slash);
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
  }
  return 0;
}

std::string Plat_SimPath(const char* name) {
  std::string path = Plat_Root() + "/sim/" + name;
  Plat_MakeParentDirs(path);
  return path;
}

// A key from the root's path rather than ftok()'s inode bits, so roots made and
// removed one after another by tests never meet the same queue. The key is
// also written to "sim/queue.<id>.key" for outside tools that play the web process.
key_t Plat_Ftok(int id) {
  std::string text = Plat_Root() + "/dev#" + std::to_string(id);
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  key_t key = static_cast<key_t>(hash & 0x7FFFFFFFu);
  if (key == 0 || key == IPC_PRIVATE) key = 1;
  std::string key_file = Plat_SimPath(("queue." + std::to_string(id) + ".key").c_str());
  FILE* out = fopen(key_file.c_str(), "w");
  if (out != nullptr) {
    fprintf(out, "%d\n", static_cast<int>(key));
    fclose(out);
  }
  return key;
}
