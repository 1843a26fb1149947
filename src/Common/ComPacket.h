// The monitor-protocol frame (ComPacket), in the one place that builds and
// opens it; the monitor transport and the floor bus both use it.
//
// Bytes before enciphering (L = body length): 0xFD, 0x0C, command, L high,
// L low, body, XOR of the bytes before it, 0x03, random filler up to a multiple
// of 8. The whole frame is DES-CBC enciphered (Cipher.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kComFrameMax = 1440;                  // sender buffers
constexpr size_t kComReceiveMax = 1024;                // per datagram on the monitor ports
constexpr size_t kComBodyMax = kComFrameMax - 7 - 72;  // largest body a sender takes
constexpr size_t kComBodyLimit = 1024;                 // receivers refuse L of this or more

enum ComFiller {
  kComFillerLong,   // 65 to 72 filler bytes: the general senders
  kComFillerShort,  // 1 to 8: the search-by-UID answer
};

// Frames and enciphers into out; returns the frame length (a multiple of 8),
// or -1 when the body does not fit or no filler could be drawn.
int ComPacketBuild(uint8_t command, const void* body, size_t length, ComFiller filler, uint8_t* out, size_t out_size);

struct ComFrame {
  uint8_t command;
  uint8_t* body;    // inside the opened buffer, followed by a zero byte
  uint16_t length;  // L
};

// Deciphers length received bytes in place and checks the frame. 0 with the
// frame's fields; -1 when the datagram is empty, not whole cipher blocks, or
// fails the check. On success the check byte is replaced by a zero, so that a
// text body always ends inside the frame.
int ComPacketOpen(uint8_t* data, size_t length, ComFrame* frame);
