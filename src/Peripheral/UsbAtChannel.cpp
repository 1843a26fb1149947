// USB modem AT channel over the modem's third interface.
#include "UsbAtChannel.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Common/DebugLog.h"
#include "Common/ThreadUtil.h"
#include "platform/Paths.h"

namespace {
constexpr const char* kUsbDevices = "/sys/bus/usb/devices";
constexpr const char* kVendor = "1782";
constexpr const char* kProduct = "4d13";
// Held by UsbAtCommand from the tty lookup to close, so two commands never share the tty and mix
// their answers.
std::mutex at_lock;

// The first line of a sysfs attribute, without its line end.
std::string ReadAttribute(const std::string& device_path) {
  FILE* file = fopen(Plat_Path(device_path).c_str(), "r");
  if (file == nullptr) return "";
  char line[64] = "";
  // An empty file or a failed read gives "", which matches no vendor, product or interface number
  // that callers compare with.
  if (fgets(line, sizeof(line), file) == nullptr) line[0] = '\0';
  fclose(file);
  // When no line end is present, strcspn returns the length, so the cut lands on the terminator
  // already there.
  line[strcspn(line, "\r\n")] = '\0';
  return line;
}

// The first entry of a folder for which match holds, or "".
template <typename Match>
std::string FindEntry(const std::string& device_dir, Match match) {
  DIR* dir = opendir(Plat_Path(device_dir).c_str());
  if (dir == nullptr) return "";
  std::string found;
  while (struct dirent* entry = readdir(dir)) {
    // Skips "." and ".." so the walk never matches the folder itself or its parent.
    if (entry->d_name[0] == '.') continue;
    if (match(entry->d_name)) {
      found = entry->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

// The answer text of what was read so far; true when it holds an answer line.
bool TakeAnswer(const std::string& text, const char* prefix, char* answer, size_t size) {
  size_t start = 0;
  if (prefix != nullptr && prefix[0] != '\0') {
    start = text.find(prefix);
    if (start == std::string::npos) return false;
    start += strlen(prefix);
  }
  // Example: text "\r\n+CSQ: 20,99\r\nOK\r\n" with prefix "+CSQ: " starts after the prefix, cuts
  // "20,99\r\nOK..." at '\n', then at '\r', giving "20,99".
  std::string line = text.substr(start);
  line = line.substr(0, line.find('\n'));
  line = line.substr(0, line.find('\r'));
  // A prefix read at the very end gives an empty line: false, so the caller keeps reading.
  if (line.empty()) return false;
  snprintf(answer, size, "%s", line.c_str());
  return true;
}
}  // namespace

int UsbAtFindTty(char* output, size_t size) {
  if (output == nullptr || size == 0) return -1;
  output[0] = '\0';
  std::string base = kUsbDevices;
  std::string device = FindEntry(base, [&base](const char* name) {
    return ReadAttribute(base + "/" + name + "/idVendor") == kVendor &&
           ReadAttribute(base + "/" + name + "/idProduct") == kProduct;
  });
  if (device.empty()) return -1;
  std::string device_dir = base + "/" + device;
  std::string interface = FindEntry(device_dir, [&device_dir](const char* name) {
    // Only interface folders have a colon in their name; sysfs gives bInterfaceNumber in hex, so
    // "02" parses to 2.
    if (strchr(name, ':') == nullptr) return false;
    std::string number = ReadAttribute(device_dir + "/" + name + "/bInterfaceNumber");
    return !number.empty() && atoi(number.c_str()) == 2;
  });
  if (interface.empty()) return -1;
  std::string tty =
      FindEntry(device_dir + "/" + interface, [](const char* name) { return strstr(name, "tty") != nullptr; });
  if (tty.empty()) return -1;
  snprintf(output, size, "%s", tty.c_str());
  return 0;
}

int UsbAtCommand(const char* command, const char* prefix, int timeout_ms, char* answer, size_t size) {
  if (command == nullptr || answer == nullptr || size == 0) return -1;
  answer[0] = '\0';
  std::lock_guard<std::mutex> guard(at_lock);
  char tty[64];
  // The tty is found anew for each command, so a re-enumerated modem is still reached.
  if (UsbAtFindTty(tty, sizeof(tty)) != 0) return -1;
  std::string node = std::string("/dev/") + tty;
  // With O_NONBLOCK, read returns at once when nothing waits, so each poll costs only its 100 ms
  // sleep.
  int fd = open(Plat_Path(node).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    perror(node.c_str());
    return -1;
  }
  std::string line = std::string(command) + "\r\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) perror("at write");
  std::string text;
  int result = -1;
  // Example: timeout 1000 makes 11 polls, about 1.1 s; a negative timeout reads nothing and
  // returns -1.
  for (int waited = 0; waited <= timeout_ms; waited += 100) {
    SleepMs(100);
    char buffer[1024];
    ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
    if (TakeAnswer(text, prefix, answer, size)) result = 0;
    // TakeAnswer runs first, so an answer arriving in the same read as "OK" is still kept; other
    // endings run to the timeout.
    if (text.find("OK\n") != std::string::npos || text.find("OK\r\n") != std::string::npos) break;
  }
  close(fd);
  return result;
}
