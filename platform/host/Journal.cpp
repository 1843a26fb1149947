// Time-stamped journals of the simulated board.
#include "Journal.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "platform/Paths.h"

// Each call opens, appends and closes the file, so a journal deleted between calls is created
// again at the next line. If the open fails, the line is dropped without any report.
void HostJournalAt(const std::string& host_path, const std::string& text) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char stamp[40];
  // tv_nsec / 1000 turns nanoseconds into microseconds, so 12.000345678 s is stamped "12.000345 ".
  snprintf(stamp, sizeof(stamp), "%lld.%06ld ", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
  std::string line = stamp + text + "\n";
  int fd = open(host_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

void HostJournal(const char* journal, const std::string& text) { HostJournalAt(Plat_SimPath(journal), text); }

std::string HostJournalHex(const uint8_t* data, size_t len) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < len; ++i) {
    // Only the first byte has no leading space, so {0x0a, 0xff} gives "0a ff". The 4-byte buffer
    // holds a space, two digits and the terminator.
    snprintf(byte, sizeof(byte), i ? " %02x" : "%02x", data[i]);
    out += byte;
  }
  return out;
}
