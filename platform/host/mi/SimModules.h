// What the simulated media modules ask of one another.
#pragma once

#include <sys/prctl.h>

#include <string>

#include "SimFrame.h"
#include "mi/mi_vif.h"

// Names the calling thread "sim-<what>": the simulated board's threads stand
// apart from the firmware's in the process's thread list (and in bench/idle_cpu.py).
inline void SimNameThread(const std::string& what) {
  std::string name = "sim-" + what;
  prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);
}

// The VIF port 0 of channel 0 takes pictures (device and port enabled), with its attributes.
bool SimVifStreaming(MI_VIF_ChnPortAttr_t* attr);
// The ISP has its parameters once the scaler has seen a picture; cleared when it stops.
void SimIspSetParamsReady(bool ready);
bool SimIspParamsReady();
// Each module back to its state at power-on, its threads ended: called by
// the media system's exit (MI_SYS_Exit), so a program (or a test) that starts
// the media system again finds it as after a boot.
void SimIspPowerOn();
void SimSensorPowerOn();
void SimVifPowerOn();
void SimVpePowerOn();
void SimDivpPowerOn();
void SimVencPowerOn();
void SimRgnPowerOn();
void SimIvePowerOn();
void SimAiPowerOn();
void SimAoPowerOn();
// The sensor's set frame rate (0 while disabled).
unsigned SimSensorFps();
// Blends the regions attached to an output port into its picture.
void SimRgnBlend(int module, int device, int channel, int port, SimFrame* frame);
