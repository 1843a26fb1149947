// Reads a captured 802.11 frame for the provisioning service: a beacon's
// BSSID and channel, or a data frame's addresses, direction and sequence
// number when it goes to a multicast group (01:00:5E) or to broadcast. Every
// field is read only after the bytes are known to be there.
#pragma once

#include <cstdint>

enum { WF_FRAME_IGNORE = 0, WF_FRAME_BEACON = 1, WF_FRAME_MIMO = 2, WF_FRAME_MULTICAST = 3, WF_FRAME_BROADCAST = 4 };

struct WfFrameInfo {
  int kind;
  const uint8_t* dst;    // data frames
  const uint8_t* src;    // data frames
  const uint8_t* bssid;  // data frames and beacons
  uint8_t channel;       // beacons
  uint8_t dir;           // broadcast: 0 to the access point, 1 from it
  uint16_t seq;          // broadcast: sequence control >> 4
  uint16_t len;
};

// The frame's kind (WF_FRAME_*), and its fields in out. A beacon whose first
// elements are not SSID, rates and channel, or a frame too short for its
// header, is WF_FRAME_IGNORE (logged).
int wf_frame_classify(const uint8_t* frame, uint16_t len, WfFrameInfo* out);
