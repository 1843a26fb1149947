// Registers the ICE agent as the session's RTC_PATH_ICE path unless a
// factory is already registered for that kind (tests put their own
// stand-in in first). Called from library init.
#pragma once

#include <stddef.h>

void orvi_p2p_ice_rtc_path_install(void);

// The agent's candidate line as the session signals it: unchanged, in the
// form "a=candidate:%d 1 UDP %u %s %d typ %s\r\n"; false when it does not fit.
bool orvi_p2p_ice_line_to_session(const char* line, char* out, size_t size);
// A peer's candidate ("a=candidate:..." with or without its line end, or
// "candidate:...") as the agent reads it, without line end; an empty text
// (end of candidates) stays empty; false when it does not fit.
bool orvi_p2p_ice_line_from_session(const char* text, char* out, size_t size);
