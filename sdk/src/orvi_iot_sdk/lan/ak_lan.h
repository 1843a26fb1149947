// The LAN activation announcement: a phone on the same LAN sees the device
// by a fixed-header UDP broadcast (port 12476) carrying a small JSON device
// description, and tells it to start with a packet to that port. Before the
// start packet the device broadcasts one random byte (port 10000) instead.
#pragma once

#include <cstdint>

#define AK_LAN_PORT 12476
#define AK_LAN_INFORM_PORT 10000
#define AK_LAN_HEADER_LEN 16

// Builds the announcement once and keeps it: FD 01 FE FC, 00 10 00 01, 00 00,
// the total length (big-endian), 00 00 10 02, then
// {"deviceInfo":{"deviceType":<type>,"deviceId":<id>}}. 0, -801, -3.
int ak_lan_disc_pack_build(uint32_t device_type, uint32_t device_id);
// The kept announcement (null before the build) and its length.
const uint8_t* ak_lan_disc_pack(uint32_t* len);
// Sends the announcement once to 255.255.255.255:12476 from the station's
// address (null: any). 0, -2 not built, -701 no broadcast, -909 send failed.
int ak_lan_disc_pack_send(const char* from_ip);
// The byte ten times to 255.255.255.255:10000. 0, -701, -909.
int ak_lan_nwc_fin_inform(uint8_t value, const char* from_ip);
// The receiver of the start packet: a thread that binds UDP 12476 and ends
// at the first packet starting FD 01 FE FC with 00 00 00 01 or 00 00 00 02
// at bytes 12-15. 0 or the failing step's code; a second start returns 0.
int ak_lan_rev_active_start(void);
// 1 once the start packet arrived.
int ak_lan_started(void);
// Stops the receiver and forgets the announcement and the flag (tests and
// the LAN service's exit).
void ak_lan_reset(void);
// A packet of len bytes as the receiver judges it: 1 a start packet, else 0.
int ak_lan_is_start_packet(const uint8_t* data, uint32_t len);
