// Time-stamped journals of the simulated board under "<root>/sim/".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// Appends "<monotonic seconds, 6 decimals> <text>\n" to the named journal in one
// write, so lines of concurrent writers never interleave.
void HostJournal(const char* journal, const std::string& text);
// The same for a journal at an absolute host path.
void HostJournalAt(const std::string& host_path, const std::string& text);
// Bytes as journal text: two hex digits each, separated by spaces.
std::string HostJournalHex(const uint8_t* data, size_t len);
