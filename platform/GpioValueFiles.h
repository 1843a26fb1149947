// The value files of GPIO lines, kept open between reads, the same on the
// board and the host. The keyboard thread reads seven lines every 10 ms: an
// open, a read and a close each time cost more than everything else it does.
// A kept file is read from its start with pread. Reached by the platform's
// GPIO seams only; device code goes through platform/Gpio.h.
#pragma once

#include <stddef.h>

#include <string>

struct GpioValueFiles {
  // The path of a line's value file.
  std::string (*path)(int gpio);
  // True when a kept descriptor no longer reads the line's value file (on the
  // host: the file was removed or replaced); the file is opened again.
  bool (*stale)(int fd);
};

// Bytes read; -1 when the value file cannot be opened; -2 when the read
// fails (the descriptor is closed, so the next read opens the file again).
int GpioReadValueFile(const GpioValueFiles& files, int gpio, char* out, size_t size);
// Closes every kept descriptor (a new root, a line unexported).
void GpioForgetValueFiles();
