// Kernel modules of the simulated board. A module file "X.ko" is loaded under
// its stem; the board's sensor drivers register as "drv_ms_cus_X", the name
// rmmod takes, so either name unloads it.
#include "KernelModules.h"

#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "platform/HostControl.h"

namespace {
std::mutex modules_lock;
std::set<std::string> loaded;
constexpr const char* kVendorPrefix = "drv_ms_cus_";

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream split(line);
  std::string word;
  while (split >> word) words.push_back(word);
  return words;
}

std::string Stem(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ko") == 0) name.resize(name.size() - 3);
  return name;
}
}  // namespace

void HostNoteModuleCommand(const std::string& command, int status) {
  if (status != 0) return;
  std::vector<std::string> words = Words(command);
  if (words.size() < 2) return;
  std::lock_guard<std::mutex> guard(modules_lock);
  if (words[0] == "insmod") {
    loaded.insert(Stem(words[1]));
  } else if (words[0] == "rmmod") {
    for (auto it = loaded.begin(); it != loaded.end();) {
      if (words[1] == *it || words[1] == kVendorPrefix + *it) {
        it = loaded.erase(it);
      } else {
        ++it;
      }
    }
  }
}

bool HostModuleLoaded(const std::string& name) {
  std::lock_guard<std::mutex> guard(modules_lock);
  return loaded.count(name) != 0;
}

void Plat_UnloadAllModules() {
  std::lock_guard<std::mutex> guard(modules_lock);
  loaded.clear();
}
