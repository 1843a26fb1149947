// Sysfs GPIO on the board.
#include "platform/Gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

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
}  // namespace

int Plat_GpioExport(int gpio) {
  std::string text = std::to_string(gpio);
  return WriteText("/sys/class/gpio/export", text.c_str(), text.size()) == 0 ? 0 : -1;
}

int Plat_GpioSetDirection(int gpio, const char* direction) {
  return WriteText(GpioFile(gpio, "direction"), direction, strlen(direction)) == 0 ? 0 : -1;
}

int Plat_GpioWriteValue(int gpio, const char* text, size_t len) { return WriteText(GpioFile(gpio, "value"), text, len); }

int Plat_GpioReadValue(int gpio, char* out, size_t size) {
  int fd = open(GpioFile(gpio, "value").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t got = read(fd, out, size);
  close(fd);
  return got < 0 ? -2 : static_cast<int>(got);
}
