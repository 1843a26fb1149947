// The texts cloud event storage sends to the cloud API, built with cJSON:
// the group start and end notices and the event report.
#pragma once

#include <cstdint>

#include "orvi_ipc_sdk/orvi_ipc_media.h"

// {"startTime":S,"payloadInfo":"<the media description as JSON text>",
//  "mtu":slice seconds,"enKeyMd5":md5}; the audio members only when channel 9
// is enabled. Malloc'd (Free), null out of memory.
char* cs_start_notice(const MediaInfo* media, uint32_t start, uint32_t mtu, const char* md5);
// {"startTime":S,"endTime":E}
char* cs_end_notice(uint32_t start, uint32_t end);
// {"v":2,"startTime":S,"endTime":E,"eventType":T} and, for IoT events, the
// "sourceId" value parsed from source_json (null when it does not parse).
char* cs_event_json(uint32_t start, uint32_t end, uint32_t type, const char* source_json);
