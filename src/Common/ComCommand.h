// Monitor-protocol commands: the handler tables of the two listeners, in one
// place, and what handlers share. A handler runs on its listener's thread,
// one frame at a time.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

struct ComRequest {
  uint8_t command;
  const uint8_t* body;       // the body bytes, always followed by a zero byte
  uint16_t length;           // body length
  struct sockaddr_in from;   // the sender
  char from_text[32];        // the sender's dotted address
};

using ComHandler = void (*)(const ComRequest& request);

// The zero-terminated text that starts at a body offset ("" at or past the end
// of the body); never reaches beyond the body.
const char* ComBodyText(const ComRequest& request, size_t offset);
// Answers to the sender by unicast (port 13554).
int ComReply(const ComRequest& request, int command, const void* body, size_t length);
// A text answer, sent with its terminating zero.
int ComReplyText(const ComRequest& request, int command, const char* text);

// Unicast listener (UDP 13554): commands 2 to 117 through a table indexed by
// command - 2; others are dropped.
void ComDispatchUnicast(const ComRequest& request);
// Broadcast listener (UDP 13555): commands 0, 7, 12, 67, 114 and 115.
void ComDispatchBroadcast(const ComRequest& request);
