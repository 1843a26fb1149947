// Opt-in real address commands of the simulated board, inside a network namespace only.
#include "RealNetCommands.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../RunArgv.h"

namespace {
constexpr const char* kSwitch = "DOORPANEL_REAL_ADDRESS_COMMANDS";
constexpr const char* kInterface = "eth0";

bool IsAddress(const std::string& text) {
  if (text.empty() || text.size() > 15) return false;
  for (char c : text) {
    if (c != '.' && !isdigit(static_cast<unsigned char>(c))) return false;
  }
  struct in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Five digits at most keep atoi far from overflow. For a metric, "65535" passes and "65536" fails.
// "-1" and "+1" fail the digit check.
bool IsNumber(const std::string& text, int maximum) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return atoi(text.c_str()) <= maximum;
}

bool IsPrefix(const std::string& text) {
  size_t slash = text.find('/');
  return slash != std::string::npos && IsAddress(text.substr(0, slash)) && IsNumber(text.substr(slash + 1), 32);
}

// The kernel's first network namespace always has this inode number.
constexpr ino_t kInitialNetNamespace = 0xEFFFFFF9;

// The machine's own namespace (the first one, and that of process 1 where it
// can be seen) is never touched.
bool InOwnNamespace() {
  struct stat self, init;
  // If the process's own namespace cannot be read, the check answers false and the switch is
  // refused.
  if (stat("/proc/self/ns/net", &self) != 0 || self.st_ino == kInitialNetNamespace) return false;
  // This comparison needs both the inode and the device to match. When process 1's namespace
  // cannot be read, only the inode test above applies.
  if (stat("/proc/1/ns/net", &init) == 0 && self.st_ino == init.st_ino && self.st_dev == init.st_dev) return false;
  return true;
}

// The switch must be exactly "1", and it is read again at every call, as is the namespace. The
// warning is printed once per process.
bool Enabled() {
  const char* value = getenv(kSwitch);
  if (value == nullptr || strcmp(value, "1") != 0) return false;
  bool safe = InOwnNamespace();
  static bool warned = false;
  if (!safe && !warned) {
    warned = true;
    fprintf(stderr, "%s ignored: not in a network namespace of its own\n", kSwitch);
  }
  return safe;
}

}  // namespace

bool HostIsRealNetCommand(const std::vector<std::string>& a) {
  size_t n = a.size();
  if (n == 0) return false;
  if (a[0] == "ifconfig") {
    return (n == 3 && a[1] == kInterface && IsAddress(a[2])) ||
           (n == 5 && a[1] == kInterface && IsAddress(a[2]) && a[3] == "netmask" && IsAddress(a[4]));
  }
  if (a[0] == "route") {
    if (n == 3) return a[1] == "del" && a[2] == "default";
    if (n >= 5 && a[1] == "add" && a[2] == "default" && a[3] == "gw" && IsAddress(a[4])) {
      return n == 5 || (n == 7 && a[5] == "dev" && a[6] == kInterface);
    }
    return n == 6 && a[1] == "add" && a[2] == "-net" && a[3] == "255.255.255.255/32" && a[4] == "dev" &&
           a[5] == kInterface;
  }
  if (a[0] == "ip" && n >= 2 && a[1] == "route") {
    // "ip route" with nothing after it only lists the routes.
    if (n == 2) return true;
    if (n == 4) return a[2] == "flush" && IsPrefix(a[3]);
    return n == 8 && a[2] == "add" && IsPrefix(a[3]) && a[4] == "dev" && a[5] == kInterface && a[6] == "metric" &&
           IsNumber(a[7], 65535);
  }
  return false;
}

bool HostRunRealNetCommand(const std::vector<std::string>& argv, std::string* output, int* status) {
  // The whitelist is tested before the switch, so the namespace warning only appears for commands
  // that could run. On false, status and output are left untouched, and the caller answers from
  // the table.
  if (!HostIsRealNetCommand(argv) || !Enabled()) return false;
  *status = PlatRunArgv(argv, output);
  return true;
}
