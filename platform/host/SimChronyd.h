// The simulated board's chronyd: asked to measure ("-Q") and given no answer
// by the test table, it measures the board's clock against the host's clock,
// which plays the NTP server (no packet leaves the machine), and writes the
// line a real chronyd logs. Reached by the host shell runner only.
#pragma once

#include <string>

// True when the command was a chronyd measurement and its log was written.
bool HostSimulateChronyd(const std::string& command);
