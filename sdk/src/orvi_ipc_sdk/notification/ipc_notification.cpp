// Notification uploads (not built yet: the object storage is unreachable, so
// every upload and report answers -1; messages are plain allocations).
#include "orvi_ipc_sdk/notification/ipc_notification.h"

#include "orvi_adapter/utilities/mem_pool.h"

struct NotifyMessage {
  int count;
};

NotifyMessage* notification_message_malloc(int count) {
  NotifyMessage* msg = static_cast<NotifyMessage*>(Malloc(sizeof(NotifyMessage)));
  if (msg != nullptr) msg->count = count;
  return msg;
}
void notification_message_free(NotifyMessage* msg) { Free(msg); }
int notification_content_upload_from_buffer_generic(uint32_t, const char*, const uint8_t*, uint32_t, int,
                                                    NotifyMessage*) {
  return -1;
}
int notification_message_upload_generic(uint8_t, NotifyMessage*, uint32_t, const char*, const char*, const char*,
                                        const char*) {
  return -1;
}
int notification_message_upload_with_time(uint8_t, NotifyMessage*, uint32_t, uint32_t) { return -1; }
