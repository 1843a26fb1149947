// Sysfs GPIO of the simulated board: the sysfs layout under the root, with a
// journal of every write so tests can see pulses.
#include "platform/Gpio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "../GpioValueFiles.h"
#include "Journal.h"
#include "platform/Paths.h"

namespace {
std::string GpioFile(int gpio, const char* name) {
  return Plat_Path("/sys/class/gpio/gpio" + std::to_string(gpio) + "/" + name);
}

bool WriteWhole(const std::string& path, const char* text, size_t len) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
  close(fd);
  return ok;
}

std::string ValuePath(int gpio) { return GpioFile(gpio, "value"); }

// A test presses a key by rewriting the value file in place, which a kept
// descriptor sees; a file removed (a line that went away) or replaced by
// another is opened again, as it would be opened for every read.
bool Unlinked(int fd) {
  struct stat info;
  return fstat(fd, &info) != 0 || info.st_nlink == 0;
}

const GpioValueFiles kValueFiles = {ValuePath, Unlinked};

std::string Printable(const char* text, size_t len) {
  std::string out;
  for (size_t i = 0; i < len && text[i] != '\0'; ++i) {
    if (text[i] != '\n') out += text[i];
  }
  return out;
}
}  // namespace

int Plat_GpioExport(int gpio) {
  if (gpio < 0) return -1;
  std::string value = GpioFile(gpio, "value");
  if (Plat_MakeParentDirs(value) != 0) return -1;
  struct stat info;
  if (stat(value.c_str(), &info) != 0 && !WriteWhole(value, "0\n", 2)) return -1;
  std::string direction = GpioFile(gpio, "direction");
  if (stat(direction.c_str(), &info) != 0 && !WriteWhole(direction, "in\n", 3)) return -1;
  HostJournal("gpio.log", "export " + std::to_string(gpio));
  return 0;
}

int Plat_GpioSetDirection(int gpio, const char* direction) {
  std::string path = GpioFile(gpio, "direction");
  std::string text = std::string(direction) + "\n";
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;  // not exported
  if (!WriteWhole(path, text.c_str(), text.size())) return -1;
  HostJournal("gpio.log", "gpio" + std::to_string(gpio) + " direction " + direction);
  return 0;
}

int Plat_GpioWriteValue(int gpio, const char* text, size_t len) {
  std::string path = GpioFile(gpio, "value");
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    errno = ENOENT;
    return -1;
  }
  if (!WriteWhole(path, text, len)) return -2;
  HostJournal("gpio.log", "gpio" + std::to_string(gpio) + " " + Printable(text, len));
  return 0;
}

int Plat_GpioReadValue(int gpio, char* out, size_t size) { return GpioReadValueFile(kValueFiles, gpio, out, size); }
