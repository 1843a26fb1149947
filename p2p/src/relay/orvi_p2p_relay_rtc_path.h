// Registers the TCP and UDP relays as the session's RTC_PATH_TCP and
// RTC_PATH_UDP paths, unless a factory is already registered for the kind
// (tests put their own stand-ins in first). Called from library init.
#pragma once

void orvi_p2p_relay_rtc_path_install(void);
