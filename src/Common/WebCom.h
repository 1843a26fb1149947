// Web socket actions: JSON commands with an "Action" key that the web process
// sends as datagrams to "/tmp/Process/Web.sock" (SIP, time, DTMF relay codes,
// log settings and export). A datagram is one header byte, the JSON text and,
// as its last byte, the number of the reply socket "/tmp/<n>.sock"; every
// answer is one datagram there.
#pragma once

#include <stddef.h>

constexpr const char* kWebSocketPath = "/tmp/Process/Web.sock";
constexpr size_t kWebDatagramMax = 16384;

// Starts WebComThread (detached), which binds the socket and serves it. 0 or -1.
int StartWebComThread();
// Binds "/tmp/Process/Web.sock" afresh: the descriptor, or -1.
int WebComOpenSocket();
// One received datagram as it arrived. 0 when an action ran, -1 when the
// datagram was dropped (too short, too long, no action).
int WebComHandleDatagram(const char* data, size_t length);
// Bytes 1 to the end of a datagram: the JSON text and the reply socket byte.
int HandleWebCommand(const char* text, size_t length);

// The actions; each answers on reply_socket. 0 when the action was applied, else -1.
int HandleSetSipIntercom(const char* json, int reply_socket);
int HandleSetTime(const char* json, int reply_socket);
int HandleSetSip(const char* json, int reply_socket);
int HandleSetRelay(const char* json, int reply_socket);
int GetSipStatus(const char* json, int reply_socket);
