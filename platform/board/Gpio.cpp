// Sysfs GPIO on the board.
#include "platform/Gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "../GpioValueFiles.h"

namespace {
int WriteText(const std::string& path, const char* text, size_t len) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = write(fd, text, len) == static_cast<ssize_t>(len) ? 0 : -2;
  close(fd);
  return result;
}

std::string GpioFile(int gpio, const char* name) {
  return "/sys/class/gpio/gpio" + std::to_string(gpio) + "/" + name;
}

std::string ValuePath(int gpio) { return GpioFile(gpio, "value"); }

// A sysfs value file stays the line's while it is exported; a read of an
// unexported line fails, and the next read opens the file again.
const GpioValueFiles kValueFiles = {ValuePath, nullptr};
}  // namespace

int Plat_GpioExport(int gpio) {
  std::string text = std::to_string(gpio);
  return WriteText("/sys/class/gpio/export", text.c_str(), text.size()) == 0 ? 0 : -1;
}

int Plat_GpioSetDirection(int gpio, const char* direction) {
  return WriteText(GpioFile(gpio, "direction"), direction, strlen(direction)) == 0 ? 0 : -1;
}

int Plat_GpioWriteValue(int gpio, const char* text, size_t len) { return WriteText(GpioFile(gpio, "value"), text, len); }

int Plat_GpioReadValue(int gpio, char* out, size_t size) { return GpioReadValueFile(kValueFiles, gpio, out, size); }
