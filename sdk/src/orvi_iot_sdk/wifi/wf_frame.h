// Reads a captured 802.11 frame for the provisioning service: a beacon's
// BSSID and channel, a data frame's addresses, direction and sequence
// number when it goes to a multicast group (01:00:5E) or to broadcast, or a
// MIMO report of the radio. Every field is read only after the bytes are
// known to be there.
//
// A MIMO report stands for a frame the radio heard but could not decode
// (a multi-stream 802.11n frame): the driver hands it to the sniffer in place
// of the frame, as six bytes: 0xFF; the radio's frame type (its rate class,
// 0..7); the signal in dBm (signed); the frame's length (little-endian u16);
// the channel (1..14). Bytes after these six are the driver's own and are
// not read.
#pragma once

#include <cstdint>

enum { WF_FRAME_IGNORE = 0, WF_FRAME_BEACON = 1, WF_FRAME_MIMO = 2, WF_FRAME_MULTICAST = 3, WF_FRAME_BROADCAST = 4 };

struct WfFrameInfo {
  int kind;
  const uint8_t* dst;    // data frames
  const uint8_t* src;    // data frames
  const uint8_t* bssid;  // data frames and beacons
  uint8_t channel;       // beacons and MIMO reports
  uint8_t dir;           // broadcast: 0 to the access point, 1 from it
  uint16_t seq;          // broadcast: sequence control >> 4
  uint16_t len;          // the frame's length (a MIMO report: the length it reports)
  uint8_t mimo_type;     // MIMO reports
  int8_t rssi;           // MIMO reports
};

#define WF_MIMO_REPORT_LEN 6
#define WF_MIMO_TYPES 8

// The frame's kind (WF_FRAME_*), and its fields in out. A beacon whose first
// elements are not SSID, rates and channel, a frame too short for its header,
// or a MIMO report that is short or names a type or channel out of range, is
// WF_FRAME_IGNORE (logged).
int wf_frame_classify(const uint8_t* frame, uint16_t len, WfFrameInfo* out);
