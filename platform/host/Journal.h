// Time-stamped journals of the simulated board under "<root>/sim/".
#pragma once

#include <string>

// Appends "<monotonic seconds, 6 decimals> <text>\n" to the named journal in one
// write, so lines of concurrent writers never interleave.
void HostJournal(const char* journal, const std::string& text);
// The same for a journal at an absolute host path.
void HostJournalAt(const std::string& host_path, const std::string& text);
