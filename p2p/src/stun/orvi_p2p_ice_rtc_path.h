// Registers the ICE agent as the session's RTC_PATH_ICE path unless a
// factory is already registered for that kind (tests put their own
// stand-in in first). Called from library init.
#pragma once

#include <stddef.h>

void orvi_p2p_ice_rtc_path_install(void);

// The agent's candidate line ("a=candidate:...\r\n") as the session carries
// it ("candidate:..."), into out; false when it does not fit.
bool orvi_p2p_ice_line_to_session(const char* line, char* out, size_t size);
// A session candidate ("candidate:..." or "a=candidate:...") as the agent
// reads it; false when it does not fit.
bool orvi_p2p_ice_line_from_session(const char* text, char* out, size_t size);
