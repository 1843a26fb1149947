// Notification uploads: pictures and media put to the object storage and the
// message that names them, reported as a raw data point.
#pragma once

#include <cstdint>

struct NotifyMessage;

NotifyMessage* notification_message_malloc(int count);
void notification_message_free(NotifyMessage* msg);
// Uploads one file ("jpeg", "png", "media", "pcm") and adds it to the message.
int notification_content_upload_from_buffer_generic(uint32_t time, const char* suffix, const uint8_t* data,
                                                    uint32_t len, int options, NotifyMessage* msg);
// Reports the message as data point dp_id.
int notification_message_upload_generic(uint8_t dp_id, NotifyMessage* msg, uint32_t timeout, const char* cmd,
                                        const char* with, const char* type, const char* extra);
// Reports the message as data point dp_id with a time.
int notification_message_upload_with_time(uint8_t dp_id, NotifyMessage* msg, uint32_t timeout, uint32_t time);
