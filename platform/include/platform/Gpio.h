// Sysfs GPIO lines. On the board these are "/sys/class/gpio/..." files; on the
// host the same file layout lives under the root, export creates "gpioN/", and
// every write is journalled with a time stamp in "sim/gpio.log".
#pragma once

#include <stddef.h>

int Plat_GpioExport(int gpio);                                  // 0 or -1
int Plat_GpioSetDirection(int gpio, const char* direction);     // "in" or "out"; 0 or -1
// 0; -1 when the value file cannot be opened; -2 when the write fails.
int Plat_GpioWriteValue(int gpio, const char* text, size_t len);
// Bytes read; -1 when the value file cannot be opened; -2 when the read fails.
int Plat_GpioReadValue(int gpio, char* out, size_t size);
