// The encoded-stream pump: one thread ("venc_channel_func") takes every
// packet of encoder channels 0, 1 and 2 and hands it, by pointer and length,
// to RTSP, the SIP video sockets, the MP4 writer and the cloud; it keeps the
// GOP cache of the 1280 x 720 stream and tells the watchdog that video flows.
// Every consumer copies what it keeps.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "NalParse.h"
#include "orvi/OrviCloud.h"

// One encoder packet: one access unit, 64-bit PTS in microseconds.
struct VideoPacket {
  const uint8_t* data;
  uint32_t length;
  uint64_t pts;
  int nal_type;  // H.264 5 IDR, 1 P; H.265 19 IDR, 1 P
  // The codec of the encoder that made it (2 H.264, 3 H.265): during a codec
  // change it differs from the stream table's for a while. 0: the table's.
  int codec = 0;
};

// The consumers and the states the routing reads. The pump uses the
// system's own functions; tests put others in. The RTSP pushes and the SIP
// video sockets get the packet's codec with each unit.
struct StreamPumpConsumers {
  void (*rtsp_main)(int codec, const uint8_t* data, size_t length);
  void (*rtsp_sub)(int codec, const uint8_t* data, size_t length);
  void (*rtsp_third)(int codec, const uint8_t* data, size_t length);
  void (*sip_video)(int codec, const uint8_t* data, size_t length);
  int (*mp4_frame)(int kind, const uint8_t* data, size_t length, uint64_t pts);
  int (*cloud_frame)(int channel, const MediaFrame* frame);
  int (*network_mode)();  // 1 wired, 0 Wi-Fi
  int (*is_recording)();
  int (*mqtt_online)();
  void (*watchdog)(int id, int seconds);
};
// Null puts the system's own functions back.
void StreamPumpSetConsumers(const StreamPumpConsumers* consumers);

// Starts the pump thread (nothing when it runs); 0, or -1 when it cannot start.
int StreamPumpStart();
// Ends the pump thread and waits for it (within one read of the encoders);
// StreamPumpStart can start it again.
void StreamPumpStop();

// Routes one packet of stream entry 0, 1 or 2 (the pump's thread).
void StreamPumpHandlePacket(int entry, const VideoPacket& packet);
// One packet to the RTSP main (0), sub (1) or third (2) stream: an IDR with
// its units found (nal not null) unit by unit, anything else whole, each
// without its 4-byte start code.
void PushStreamFrameToRtsp(int entry, int target, const VideoPacket& packet, const NalInfo* nal);
// One packet to cloud channel 0 (main) or 1 (sub), while the cloud is online.
void PushFrameToCloud(int channel, int codec, const uint8_t* data, uint32_t length);
