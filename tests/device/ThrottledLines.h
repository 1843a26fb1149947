// Checks a log line of the device code that a peer can set off at will (see
// SaidOnceAPeriod.h), on the device's log tap, which sees every level.
#pragma once

#include <functional>
#include <string>

#include "LogLines.h"
#include "SaidOnceAPeriod.h"

inline void ExpectSaidOnceAPeriod(const std::function<void()>& event, const std::string& line, int flood = 40) {
  ExpectSaidOnceAPeriod(LinesLoggedBy, event, line, flood);
}
