// The simulated media system's wiring: which output port feeds which input
// (MI_SYS bindings), and the pictures an output port keeps for the program
// (its user depth). Modules hand every picture they make to SimDeliver.
#pragma once

#include <tuple>

#include "SimFrame.h"
#include "mi/mi_sys.h"

struct SimPort {
  int module = 0, device = 0, channel = 0, port = 0;
  bool operator<(const SimPort& other) const {
    return std::tie(module, device, channel, port) < std::tie(other.module, other.device, other.channel, other.port);
  }
  bool operator==(const SimPort& other) const {
    return module == other.module && device == other.device && channel == other.channel && port == other.port;
  }
};

inline SimPort SimPortOf(const MI_SYS_ChnPort_t& port) {
  return SimPort{static_cast<int>(port.eModId), static_cast<int>(port.u32DevId), static_cast<int>(port.u32ChnId),
                 static_cast<int>(port.u32PortId)};
}

// MI_SYS_Init has run (and MI_SYS_Exit has not).
bool SimSysReady();

// An output port gives out a picture.
void SimDeliver(const SimPort& output, const SimFramePtr& frame);
// Pictures a port kept for the program are dropped (the port was disabled).
void SimDropKept(const SimPort& output);

// Inputs of the modules that take pictures.
void SimVpeInput(int channel, const SimFramePtr& frame);
void SimVencInput(int channel, const SimFramePtr& frame);
void SimDivpInput(int channel, const SimFramePtr& frame);
