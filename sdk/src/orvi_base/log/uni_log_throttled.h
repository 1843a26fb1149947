// SDK log lines that any client of a network port can set off at will, one
// per frame, datagram or connection: a flood of them would push the rest of
// the log out. Said the first time, then at most once a period (10 s), with
// " (N more since this line last came)" after the message when some were held
// back. Each such line keeps its own count; tests set the period of all
// through LogThrottleSite.
#pragma once

#include "Common/LogThrottle.h"
#include "orvi_base/log/uni_log.h"

#define PR_ERR_THROTTLED(fmt, ...) LOG_THROTTLE_SAY(PR_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PR_NOTICE_THROTTLED(fmt, ...) LOG_THROTTLE_SAY(PR_NOTICE, fmt __VA_OPT__(, ) __VA_ARGS__)
