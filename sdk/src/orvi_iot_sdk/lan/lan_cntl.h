// LAN control: apps on the same network control the device without the
// cloud. The device announces itself by UDP broadcast to port 6667 every 5 s
// while fewer than three apps are connected, serves up to three TCP clients
// on port 6668 with LanFrame envelopes (heartbeats, data-point commands and
// queries, the bind token, Wi-Fi credentials, P2P signalling) and sends them
// its data-point reports as command 8.
//
// A client proves itself an app with a frame under the current key (a
// data-point command that passes the replay rule, or a payload that decrypts
// to one JSON object); heartbeats and frames that do not decrypt prove
// nothing. Only apps count: their frames keep them open (30 s of silence
// closes them), they silence the announcement, and no newcomer takes their
// place. A client that proves nothing is closed 30 s after it connected; at
// the cap a newcomer takes the place of such a client (one of a host that
// lost places to newcomers first; a newcomer of such a host takes no other
// host's place), and with three apps a newcomer is closed at once.
#pragma once

#include <cstdint>

#define LAN_TCP_PORT 6668
#define LAN_DISCOVERY_PORT 6667
#define LAN_CLIENT_MAX 3
#define LAN_IDLE_CLOSE_S 30
#define LAN_FRAME_LIMIT 4096  // a client whose frame would pass this is closed
// The largest frame every reader on the link takes: the apps read frames
// whose whole length stays below LAN_FRAME_LIMIT.
#define LAN_FRAME_SEND_MAX (LAN_FRAME_LIMIT - 1)
// The longest text an encrypted answer carries in such a frame: the envelope
// adds 28 bytes, AES-128-ECB pads the text to the next multiple of 16 (a
// whole block when the text fills its last one).
#define LAN_ANSWER_TEXT_MAX (((LAN_FRAME_SEND_MAX - 28) / 16) * 16 - 1)
#define LAN_TIMER_MS 5000

#define LAN_ERR_NO_CLIENT (-940)
#define LAN_ERR_BAD_CLIENT (-925)
#define LAN_ERR_SHORT_SEND (-909)

// Starts the service once (later calls log and return 0): the TCP server
// thread "lpc_task", the 5 s discovery timer and the report message id.
int lan_pro_cntl_init(uint32_t mode);
// Stops everything and closes every socket (tests; the device never stops it).
void lan_pro_cntl_exit(void);

// A data-point report body to every client as command 8 (posted to the
// message module). 0, or -940 without clients.
int lan_dp_sata_report(uint32_t serial, const char* body);
// One unencrypted frame (number 0) to every client. 0 or -940.
int lan_data_report_cb(uint32_t cmd, uint32_t ret_code, const uint8_t* data, uint32_t len);
// Command 32 (P2P signalling), encrypted, to every client without fault.
int lan_ipc_tcp_send(const uint8_t* data, uint32_t len);
typedef void (*LanIpcFrmCb)(int sock, const char* gw_id, const char* text, uint32_t len);
int lan_ipc_frm_register_cb(LanIpcFrmCb cb);
int lan_ipc_frm_unregister_cb(void);
// Clients without the fault flag.
int lan_get_valid_client_num(void);
// Of those, the ones that have proven themselves.
int lan_get_proven_client_num(void);
// Milliseconds of a monotonic clock: the idle rule reads uni_get_mono_ms
// unless a test sets another (null restores it).
typedef uint64_t (*LanClockFn)(void);
void lan_set_clock_for_test(LanClockFn fn);

// A device-to-app frame: prefix, frame number, command, L (payload + 12),
// return code, payload, CRC-32 of everything before it, suffix. Malloc'd.
uint8_t* __mlp_gw_send_da(uint32_t seq, uint32_t cmd, uint32_t ret_code, const uint8_t* data, uint32_t len,
                          uint32_t* total);

// One client's receive side: bytes accumulate across reads until frames are
// whole (a frame may arrive one byte at a time).
struct LanRx {
  uint8_t buf[LAN_FRAME_LIMIT];
  uint32_t fill;
};
struct LanFrameIn;
typedef void (*LanRxFrameCb)(const LanFrameIn* frame, void* arg);
// Appends len bytes and hands every whole frame with a good CRC and suffix to
// cb, in order; bytes before a prefix and bad frames are skipped (one log
// line per call tells how many). 0, or -1 when a frame's length passes the
// limit (the caller closes the client).
int lan_rx_feed(LanRx* rx, const uint8_t* data, uint32_t len, LanRxFrameCb cb, void* arg);
// One whole frame from the client on sock, decoded and handled as the server
// thread does; answers reach sock only when it is a connected client (the
// fuzz target drives the decoder through it).
void lan_handle_frame(int sock, const LanFrameIn* frame);

// The discovery datagram as it goes out (tests). Malloc'd.
uint8_t* lan_discovery_frame(const char* ip, uint32_t* total);
// The station's IPv4 address text ("" when it has none).
void lan_station_ip(char out[16]);
// The 16-byte keys from their settings' texts.
void lan_discovery_key(uint8_t key[16]);
void lan_pre_active_key(uint8_t key[16]);
