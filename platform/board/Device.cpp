// Character devices on the board.
#include "platform/Device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// O_CLOEXEC keeps a device descriptor from staying open in programs this process starts through
// system, popen or exec.
int Plat_DevOpen(const char* path, int flags) { return open(path, flags | O_CLOEXEC); }
// On the board each of these calls goes straight to the kernel, return value and errno unchanged.
int Plat_DevIoctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }
ssize_t Plat_DevWrite(int fd, const void* data, size_t len) { return write(fd, data, len); }
ssize_t Plat_DevRead(int fd, void* data, size_t len) { return read(fd, data, len); }
int Plat_DevClose(int fd) { return close(fd); }
