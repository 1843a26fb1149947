// Floor bus: door stations and indoor monitors of a multi-floor building find
// one another by room over UDP broadcasts to port 21558 and unicasts to port
// 21560 on the wired interface, in the monitor protocol's frame (ComPacket)
// with a JSON body. This door station plays "SubDoor": it answers searches and
// handshakes for its rooms, acknowledges commands, drops repeats, and searches
// its rooms' monitors for auto-bind (FloorConfig.h).
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

// The floor bus is wired: it stays on this interface whichever one carries
// the rest of the traffic (Wi-Fi included).
constexpr const char* kFloorInterface = "eth0";
constexpr uint16_t kFloorBroadcastPort = 21558;
constexpr uint16_t kFloorUnicastPort = 21560;
// Debug mirror: plain JSON from port 21562 to the debug host's port 13792.
constexpr uint16_t kFloorDebugPort = 21562;
constexpr uint16_t kFloorDebugHostPort = 13792;
// Largest datagram sent or received.
constexpr size_t kFloorFrameMax = 1440;

enum FloorCommand {
  FLOOR_SEARCH_BY_ROOM = 1,
  FLOOR_SEARCH_BY_ROOM_FEED = 2,
  FLOOR_RING = 3,
  FLOOR_ENTER_DEBUG = 24,
  FLOOR_EXIT_DEBUG = 25,
  FLOOR_HANDSHAKE = 39,
  FLOOR_HANDSHAKE_FEED = 40,
  FLOOR_CMD_ACK = 42,
  FLOOR_BIND_MONITOR = 45,
};

// The command's "Order" name ("" for numbers outside 1..45).
const char* FloorCommandName(int command);
// Quiet commands are neither logged nor mirrored; acknowledged ones are
// answered with "CmdAck" when they arrive by unicast. 1 or 0.
int IsFloorQuietCommand(int command);
int IsFloorAckedCommand(int command);

// Starts FloorComtaskThread (the receiver) and FloorEventProcessThread (once,
// at start-up). 0, or -1 when a thread could not start.
int FloorComtaskInit();
// Ends both threads (within one wait of theirs), closes the listeners and
// waits; the next FloorComtaskInit starts them again.
void FloorComtaskStop();

// Senders: the body is framed, enciphered and sent from the interface
// address. Unicast goes to the IPv4 text's port 21560, broadcast to
// 255.255.255.255:21558. The result of the send (bytes, or -1); -1 without
// sending when the frame would exceed 1440 bytes ("Message out of size").
int FloorSendByUnicast(int command, const void* body, size_t length, const char* address);
int FloorSendByBroadcast(int command, const void* body, size_t length);
// "CmdAck" carrying the text (with its terminating zero) to the address.
int SendFloorCmdAck(const char* text, const char* address);

// One received datagram: opened, checked, dropped when it is our own, and
// handed to the broadcast or unicast dispatcher on the calling thread (the
// receiver thread; tests call it directly).
enum FloorListener { kFloorBroadcastListener, kFloorUnicastListener };
void FloorHandleDatagram(FloorListener listener, uint8_t* data, size_t length, const struct sockaddr_in* from);

// Debug mirror state (switched by "EnterDebug" and "ExitDebug"); 1 or 0.
int IsFloorDebugMode();
// Tests: the receiver's memory as at start: no repeat remembered, the debug
// mirror off.
void FloorReceiverResetForTest();
