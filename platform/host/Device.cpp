// Character devices of the simulated board. "/dev/watchdog" and "/dev/74HC595"
// are record files under the root: every request is appended to them with a
// time stamp. "/dev/i2c-N" reaches the chip models. Other paths open the mapped
// file as they are.
#include "platform/Device.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "I2cModels.h"
#include "Journal.h"
#include "platform/Paths.h"

namespace {
enum class DeviceKind { kFile, kWatchdog, kShiftRegister, kI2c };
constexpr unsigned long kShiftRegisterOutput = 0xC0014802;

struct OpenDevice {
  DeviceKind kind = DeviceKind::kFile;
  std::string record;  // host path of the record file
  int bus = -1;
};

std::mutex devices_lock;
std::map<int, OpenDevice> devices;

bool Lookup(int fd, OpenDevice* out) {
  std::lock_guard<std::mutex> guard(devices_lock);
  auto found = devices.find(fd);
  if (found == devices.end()) return false;
  *out = found->second;
  return true;
}

int WatchdogIoctl(const OpenDevice& dev, unsigned long request, void* arg) {
  char text[64];
  switch (request) {
    case WDIOC_KEEPALIVE:
      HostJournalAt(dev.record, "keepalive");
      return 0;
    case WDIOC_SETTIMEOUT:
      if (arg == nullptr) break;
      snprintf(text, sizeof(text), "settimeout %d", *static_cast<int*>(arg));
      HostJournalAt(dev.record, text);
      return 0;
    case WDIOC_SETOPTIONS: {
      if (arg == nullptr) break;
      int options = *static_cast<int*>(arg);
      const char* name = options == WDIOS_ENABLECARD ? "enablecard" : options == WDIOS_DISABLECARD ? "disablecard" : "other";
      snprintf(text, sizeof(text), "setoptions %s", name);
      HostJournalAt(dev.record, text);
      return 0;
    }
    default:
      break;
  }
  errno = EINVAL;
  return -1;
}

int ShiftRegisterIoctl(const OpenDevice& dev, unsigned long request, void* arg) {
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // The request's size field says how many argument bytes the driver takes,
  // except for the output request: its field says one byte, but the driver
  // takes the whole 16-bit output word.
  size_t size = request == kShiftRegisterOutput ? 2 : _IOC_SIZE(request);
  char head[32];
  snprintf(head, sizeof(head), "ioctl %#lx ", request);
  HostJournalAt(dev.record, head + HostJournalHex(static_cast<const uint8_t*>(arg), size));
  return 0;
}

int I2cIoctl(const OpenDevice& dev, unsigned long request, void* arg) {
  if (request != I2C_RDWR || arg == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto* transfer = static_cast<struct i2c_rdwr_ioctl_data*>(arg);
  if (transfer->nmsgs == 0 || transfer->msgs == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct i2c_msg* msgs = transfer->msgs;
  I2cChipModel* chip = HostI2cChip(dev.bus, msgs[0].addr);
  int reg = msgs[0].len > 0 && msgs[0].buf != nullptr ? msgs[0].buf[0] : -1;
  if (chip == nullptr || HostI2cFails(dev.bus, msgs[0].addr, reg)) {
    errno = ENXIO;  // no acknowledge from the address
    return -1;
  }
  int result;
  if (transfer->nmsgs == 1 && !(msgs[0].flags & I2C_M_RD)) {
    result = chip->Write(msgs[0].buf, msgs[0].len);
  } else if (transfer->nmsgs == 2 && !(msgs[0].flags & I2C_M_RD) && (msgs[1].flags & I2C_M_RD)) {
    result = chip->WriteRead(msgs[0].buf, msgs[0].len, msgs[1].buf, msgs[1].len);
  } else {
    errno = EINVAL;
    return -1;
  }
  if (result != 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(transfer->nmsgs);
}
}  // namespace

int Plat_DevOpen(const char* path, int flags) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  OpenDevice dev;
  std::string mapped = Plat_Path(path);
  int fd;
  if (strcmp(path, "/dev/watchdog") == 0 || strcmp(path, "/dev/74HC595") == 0) {
    // The record file stands in for the device node; a board without the
    // driver is simulated by a root where "/dev" has no such entry.
    if (access(mapped.c_str(), F_OK) != 0) {
      errno = ENOENT;
      return -1;
    }
    dev.kind = strcmp(path, "/dev/watchdog") == 0 ? DeviceKind::kWatchdog : DeviceKind::kShiftRegister;
    dev.record = mapped;
    fd = open(mapped.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) HostJournalAt(mapped, "open");
  } else if (strncmp(path, "/dev/i2c-", 9) == 0) {
    dev.kind = DeviceKind::kI2c;
    dev.bus = atoi(path + 9);
    fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  } else {
    fd = open(mapped.c_str(), flags | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  std::lock_guard<std::mutex> guard(devices_lock);
  devices[fd] = dev;
  return fd;
}

int Plat_DevIoctl(int fd, unsigned long request, void* arg) {
  OpenDevice dev;
  if (!Lookup(fd, &dev)) {
    errno = EBADF;
    return -1;
  }
  switch (dev.kind) {
    case DeviceKind::kWatchdog:
      return WatchdogIoctl(dev, request, arg);
    case DeviceKind::kShiftRegister:
      return ShiftRegisterIoctl(dev, request, arg);
    case DeviceKind::kI2c:
      return I2cIoctl(dev, request, arg);
    case DeviceKind::kFile:
      break;
  }
  return ioctl(fd, request, arg);
}

ssize_t Plat_DevWrite(int fd, const void* data, size_t len) {
  OpenDevice dev;
  if (!Lookup(fd, &dev)) {
    errno = EBADF;
    return -1;
  }
  if (dev.kind == DeviceKind::kWatchdog || dev.kind == DeviceKind::kShiftRegister) {
    // "V" is the watchdog's magic close.
    HostJournalAt(dev.record, "write " + HostJournalHex(static_cast<const uint8_t*>(data), len));
    return static_cast<ssize_t>(len);
  }
  if (dev.kind == DeviceKind::kI2c) {
    errno = EINVAL;
    return -1;
  }
  return write(fd, data, len);
}

ssize_t Plat_DevRead(int fd, void* data, size_t len) {
  OpenDevice dev;
  if (!Lookup(fd, &dev)) {
    errno = EBADF;
    return -1;
  }
  if (dev.kind != DeviceKind::kFile) {
    errno = EINVAL;
    return -1;
  }
  return read(fd, data, len);
}

int Plat_DevClose(int fd) {
  OpenDevice dev;
  if (!Lookup(fd, &dev)) {
    errno = EBADF;
    return -1;
  }
  if (dev.kind == DeviceKind::kWatchdog || dev.kind == DeviceKind::kShiftRegister) HostJournalAt(dev.record, "close");
  {
    std::lock_guard<std::mutex> guard(devices_lock);
    devices.erase(fd);
  }
  return close(fd);
}
