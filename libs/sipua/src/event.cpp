// User-agent events and their handlers.
#include <stdarg.h>

#include <string>
#include <vector>

#include "internal.h"

namespace {
struct Handler {
  ua_event_h* handler;
  void* arg;
};
// Called in registration order. Only one entry is kept per callback function, whatever its arg.
std::vector<Handler> handlers;

// Indexed by enum ua_event, so the order must follow the enum.
const char* const kEventNames[UA_EVENT_MAX] = {
    "REGISTERING",  "REGISTER_OK",   "REGISTER_FAIL",    "UNREGISTERING", "CALL_INCOMING",   "CALL_OUTGOING",
    "CALL_RINGING", "CALL_PROGRESS", "CALL_ESTABLISHED", "CALL_CLOSED",   "CALL_DTMF_START", "CALL_DTMF_END",
};

// Print sink that collects the formatted event text.
int Append(const char* p, size_t size, void* arg) {
  static_cast<std::string*>(arg)->append(p, size);
  return 0;
}
}  // namespace

// Registering the same function again, even with another arg, gives EALREADY.
int uag_event_register(ua_event_h* handler, void* arg) {
  if (handler == nullptr) return EINVAL;
  for (const Handler& existing : handlers) {
    if (existing.handler == handler) return EALREADY;
  }
  handlers.push_back({handler, arg});
  return 0;
}

// Removes the first matching entry; an unknown handler is ignored.
void uag_event_unregister(ua_event_h* handler) {
  for (auto it = handlers.begin(); it != handlers.end(); ++it) {
    if (it->handler == handler) {
      handlers.erase(it);
      return;
    }
  }
}

const char* uag_event_str(enum ua_event ev) { return (ev >= 0 && ev < UA_EVENT_MAX) ? kEventNames[ev] : "?"; }

// Without fmt, handlers get an empty string. The text is valid only during their call.
void ua_event(struct ua* ua, enum ua_event ev, struct call* call, const char* fmt, ...) {
  std::string text;
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    re_vhprintf(fmt, ap, Append, &text);
    va_end(ap);
  }
  // Handlers may hang calls up or remove agents: keep both alive meanwhile,
  // and walk a copy of the list.
  mem_ref(ua);
  mem_ref(call);
  // A handler removed during this dispatch still gets this event, and one added gets only later
  // events.
  std::vector<Handler> copy = handlers;
  for (const Handler& entry : copy) entry.handler(ua, ev, call, text.c_str(), entry.arg);
  mem_deref(call);
  mem_deref(ua);
}
