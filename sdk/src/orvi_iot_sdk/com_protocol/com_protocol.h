// Framing of the JSON messages of the cloud link (MQTT channel) and of the
// LAN control (LAN channel): encrypted, versioned frames. The form is chosen
// by the device's own protocol version for the channel, never by the frame:
// form A for "2.1" / "3.1" (Base64 and an MD5 signature), form B for "2.2"
// (CRC-32) and "3.2" / "3.3" (no CRC).
#pragma once

#include <cstdint>

enum { COM_CHANNEL_LAN = 0, COM_CHANNEL_MQTT = 1 };

#define COM_ERR_CRC (-939)
#define COM_ERR_REPLAY (-938)

// With explicit version text and 16-character key (the gateway record's
// "pv"/"lpv" and local key in the forms below). The frame and the text are
// Malloc'd; free with Free.
int com_pack(uint32_t channel, const char* version, const char* key, const char* json, int32_t protocol,
             int32_t serial, uint32_t now, uint8_t** frame, uint32_t* frame_len);
int com_parse(uint32_t channel, const char* version, const char* key, const uint8_t* frame, uint32_t frame_len,
              char** json);

// The same with the gateway record's versions and local key and the SDK clock.
int pack_data_with_cmd(uint32_t channel, const char* json, int32_t protocol, int32_t serial, uint8_t** frame,
                       uint32_t* frame_len);
int parse_data_with_cmd(uint32_t channel, const uint8_t* frame, uint32_t frame_len, char** json);
