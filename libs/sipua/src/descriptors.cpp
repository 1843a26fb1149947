// The stack's share of the process's descriptors, and what libre reports
// through its debug output. libre watches descriptors numbered below its
// ceiling only (1024 unless set), and every connection it accepts past the
// ceiling is closed at once: set low, that keeps a flood of SIP-over-TCP
// connections from taking the descriptors the rest of the process needs (and
// from pushing theirs past select()'s 1024). libre reports each refusal in
// its debug output: they are summed up into one line per burst.
#include <string>

#include "internal.h"

// re_dbg.h asks for these; this file only routes libre's own lines.
#define DEBUG_MODULE "sipua"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

namespace {
// A burst of refusals ends after this long without one.
constexpr uint64_t kBurstQuietMs = 10000;

int ceiling;
bool refusing;
uint32_t refused;
struct tmr burst_timer;

void BurstOver(void* arg) {
  (void)arg;
  core_print("sipua: %u connections refused at the descriptor limit\n", refused);
  refusing = false;
  refused = 0;
}

// libre reports each descriptor past the ceiling twice: its poll loop as
// "fd_listen: fd=... - Max N fds", then the TCP accept as "accept:
// fd_listen(): Too many open files". The first one counts the connection.
bool IsRefusal(const std::string& text) { return text.find("fd_listen") != std::string::npos; }
bool CountsRefusal(const std::string& text) { return text.find("Max ") != std::string::npos; }

void DebugLine(int level, const char* p, size_t length, void* arg) {
  (void)level;
  (void)arg;
  std::string text(p, length);
  if (!IsRefusal(text)) {
    core_print("%s", text.c_str());
    return;
  }
  if (!refusing) {
    core_print("sipua: at its descriptor limit (%d): further connections are refused\n", ceiling);
    refusing = true;
  }
  if (CountsRefusal(text)) ++refused;
  tmr_start(&burst_timer, kBurstQuietMs, BurstOver, nullptr);
}
}  // namespace

int descriptors_limit(int lowest_free) {
  ceiling = lowest_free + static_cast<int>(sipua_config()->max_descriptors);
  refusing = false;
  refused = 0;
  tmr_init(&burst_timer);
  dbg_handler_set(DebugLine, nullptr);
  return fd_setsize(ceiling);
}

void descriptors_close() {
  tmr_cancel(&burst_timer);
  dbg_handler_set(nullptr, nullptr);
  refusing = false;
  refused = 0;
}
