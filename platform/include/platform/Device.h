// Character devices driven by ioctl: "/dev/watchdog", "/dev/74HC595", "/dev/i2c-N".
// The device code keeps the board's requests and arguments; on the host these
// paths reach simulated devices (a recording watchdog and shift register, and
// in-process register models of the i2c chips). Other paths open the mapped file.
#pragma once

#include <stddef.h>
#include <sys/types.h>

int Plat_DevOpen(const char* path, int flags);                   // descriptor or -1
int Plat_DevIoctl(int fd, unsigned long request, void* arg);     // as ioctl()
ssize_t Plat_DevWrite(int fd, const void* data, size_t len);
ssize_t Plat_DevRead(int fd, void* data, size_t len);
int Plat_DevClose(int fd);
