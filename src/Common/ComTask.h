// Monitor-protocol transport: the unicast (UDP 13554) and broadcast (UDP 13555)
// senders and listener threads, and the messages the door station sends to
// the indoor monitors on its own. Frames are built by ComPacket; received
// commands are handed to the tables of ComCommand.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

constexpr uint16_t kComUnicastPort = 13554;
constexpr uint16_t kComBroadcastPort = 13555;

// Starts ComListenThread and ComListenGroupThread (once, at start-up;
// nothing while they run).
int ComTaskInit();
// Ends both listener threads, closes their sockets and waits for them; the
// next ComTaskInit starts them again.
void ComTaskStop();

// Unicast of one frame to the destination's IPv4 address, always port 13554,
// leaving from port 13554. Returns the result of the send (bytes sent, or -1),
// or -1 when the frame or the socket could not be made. Once the unicast
// listener runs, the frame goes out through its socket: a socket of its own
// bound to the interface address and port 13554 would take the monitors'
// requests that arrive meanwhile, and they would be lost.
int UDPSendBySocket(const struct sockaddr_in* destination, int command, const void* body, size_t length);
// The same to a dotted IPv4 text; -1 for a text that is no address.
int UDPSendToIP(const char* address, int command, const void* body, size_t length);
// Broadcast of one frame to 255.255.255.255:13555; the sendto result or -1.
int UDPSendByBroadcast(int command, const void* body, size_t length);
// A JSON text (sent with its terminating zero) to a monitor by unicast.
int SendMonitorCommand(const char* ip, int command, const char* json);
// The search-by-UID answer (command 13), sent through the unicast listener's
// socket to the requester, port 13554; -1 before that socket exists.
int SearchByUidFeedBack(const struct sockaddr_in* requester);
// The unicast listener's socket (UDP 13554), or -1 before it is set up.
int GetComListenSocket();

// Announcements and notices.
// Command 11 with the UID and the firmware version; 0 when sent, else -1.
int BroadcastDeviceInfo();
// Command 51 to the time-sync host's monitor; 0 when sent, -1 without a host.
int SendTimeSyncRequest();
// {"UID", "BindEvidence"[, key: value]} of a ring as JSON text, freed with
// cJSON_free(); null when it cannot be built.
char* RingMessage(int ring, const char* key, const char* value);
// For ring 255 every ring, else the one ring: each bound ring gets a broadcast
// of command with {"UID", "BindEvidence"} and, when both are given, key: value.
// Returns the number of frames sent.
int SendBindMonitorMsg(int ring, int command, const char* key, const char* value);
// The same {"UID", "BindEvidence"} of one ring by unicast to one monitor.
int SendBindMonitorMsgTo(const struct sockaddr_in* monitor, int ring, int command);
void SendTakeoffToMonitor(int ring);        // 3
void SendUnbindToMonitor(int ring);         // 38
void SendLock1UnlockToMonitor(int ring);    // 94
void SendLock2UnlockToMonitor(int ring);    // 112
void SendAntiAlarmToMonitors();             // 57 to all, 5 times 200 ms apart
void SendCallAnsweredToMonitor(int ring);   // 59, 5 times, while ringing or in a cloud/SIP talk
// Command 1 of a call-button press: to the ring's room devices (first round of
// the ring re-sends) and as a broadcast to its bound monitors.
int SendCallToDeviceList(int ring);
int BroadcastCallCommand(int ring);

// The door station's UID (its MAC text); 0, or -1 when none is known.
int GetDeviceUID(char* output, size_t size);

// One received datagram of a listener: deciphered in place, checked and
// dispatched on the calling thread (the listener threads; tests call it directly).
enum ComListener { kComUnicastListener, kComBroadcastListener };
void ComHandleDatagram(ComListener listener, uint8_t* data, size_t length, const struct sockaddr_in* from);
