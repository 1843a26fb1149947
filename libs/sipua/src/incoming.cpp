// Requests that start something: INVITEs from the session socket and
// OPTIONS pings outside a dialog.
#include "internal.h"

namespace {
// This handle comes from sip_listen and is released by incoming_close.
struct sip_lsnr* listener;

bool RequestHandler(const struct sip_msg* msg, void* arg) {
  (void)arg;
  // Returning false leaves every other request to the stack's other handlers.
  if (pl_strcmp(&msg->met, "OPTIONS") != 0) return false;
  // An OPTIONS ping gets a bodiless 200 that lists the methods and body type the agent takes.
  sip_treplyf(nullptr, nullptr, core_sip(), msg, false, 200, "OK",
              "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, INFO\r\n"
              "Accept: application/sdp\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
  return true;
}
}  // namespace

// An INVITE with no matching agent gets 404. When the call is refused, an SDP the call cannot take
// (EPROTO or EBADMSG) gets 488 and any other failure gets 500. On success nothing is sent from
// here.
void incoming_connection(const struct sip_msg* msg, void* arg) {
  (void)arg;
  struct ua* ua = uag_select(msg);
  if (ua == nullptr) {
    core_print("ua: no user agent for %r\n", &msg->ruri);
    sip_treply(nullptr, core_sip(), msg, 404, "Not Found");
    return;
  }
  struct call* call = nullptr;
  int err = call_accept_incoming(&call, ua, msg);
  if (err != 0) {
    core_print("ua: incoming call from %r refused (%m)\n", &msg->from.auri, err);
    if (err == EPROTO || err == EBADMSG) {
      sip_treply(nullptr, core_sip(), msg, 488, "Not Acceptable Here");
    } else {
      sip_treply(nullptr, core_sip(), msg, 500, "Server Internal Error");
    }
  }
}

int incoming_init() { return sip_listen(&listener, core_sip(), true, RequestHandler, nullptr); }

// mem_deref returns null, so the listener is reset and a later init starts clean.
void incoming_close() { listener = static_cast<struct sip_lsnr*>(mem_deref(listener)); }
