// Call progress of outgoing calls, as a phone's menu gives it: when the last
// call ends refused or failed, a tone says why (busy, not found, error), and
// a refused or failed call is dialled again after a pause when the
// configuration asks for redials.
#include <string.h>

#include "internal.h"

namespace {
struct Redial {
  struct le le;
  char* uri;
  uint32_t done;  // redials made
  struct tmr tmr;
};

struct list redials;
menu_tone_h* tone_handler;
bool running;

void RedialDestructor(void* data) {
  Redial* redial = static_cast<Redial*>(data);
  tmr_cancel(&redial->tmr);
  list_unlink(&redial->le);
  mem_deref(redial->uri);
}

Redial* FindRedial(const char* uri) {
  for (struct le* le = list_head(&redials); le != nullptr; le = le->next) {
    Redial* redial = static_cast<Redial*>(le->data);
    if (uri != nullptr && strcmp(redial->uri, uri) == 0) return redial;
  }
  return nullptr;
}

void Forget(const char* uri) { mem_deref(FindRedial(uri)); }

void RedialNow(void* arg) {
  Redial* redial = static_cast<Redial*>(arg);
  core_print("menu: redial %u of %u: %s\n", redial->done, sipua_config()->redial_attempts, redial->uri);
  int err = uag_dial(redial->uri, nullptr);
  if (err != 0) {
    core_print("menu: redial failed (%m)\n", err);
    mem_deref(redial);
  }
}

// Not found: dialling again will not help; cancelled: nobody wants it.
bool Redialable(uint16_t scode) {
  switch (scode) {
    case 401:
    case 404:
    case 407:
    case 410:
    case 484:
    case 487:
    case 604:
      return false;
    default:
      return scode >= 400;
  }
}

void ScheduleRedial(const char* uri, uint16_t scode) {
  const struct sipua_config* config = sipua_config();
  Redial* redial = FindRedial(uri);
  if (config->redial_attempts == 0 || !Redialable(scode)) {
    mem_deref(redial);
    return;
  }
  if (redial == nullptr) {
    redial = static_cast<Redial*>(mem_zalloc(sizeof(Redial), RedialDestructor));
    if (redial == nullptr || str_dup(&redial->uri, uri) != 0) {
      mem_deref(redial);
      return;
    }
    tmr_init(&redial->tmr);
    list_append(&redials, &redial->le, redial);
  }
  if (redial->done >= config->redial_attempts) {
    core_print("menu: no more redials of %s\n", uri);
    mem_deref(redial);
    return;
  }
  ++redial->done;
  tmr_start(&redial->tmr, config->redial_delay * 1000, RedialNow, redial);
}

void Closed(struct call* call) {
  if (!call_is_outgoing(call)) return;
  uint16_t scode = call_scode(call);
  const char* uri = call_peeruri(call);
  if (scode == 0) {
    // Hung up here, cancelled or ended after a talk: no redial of it.
    Forget(uri);
    return;
  }
  const char* tone = menu_tone_of(scode);
  if (tone != nullptr && uag_call_count() == 0) {
    core_print("menu: %s tone (%u)\n", tone, scode);
    if (tone_handler != nullptr) tone_handler(tone);
  }
  if (uri != nullptr) ScheduleRedial(uri, scode);
}

void EventHandler(struct ua* ua, enum ua_event ev, struct call* call, const char* text, void* arg) {
  (void)ua;
  (void)text;
  (void)arg;
  if (ev == UA_EVENT_CALL_ESTABLISHED) {
    Forget(call_peeruri(call));
  } else if (ev == UA_EVENT_CALL_CLOSED) {
    Closed(call);
  }
}
}  // namespace

const char* menu_tone_of(uint16_t scode) {
  switch (scode) {
    case 404:
    case 410:
    case 484:
    case 604:
      return "notfound";
    case 486:
    case 600:
    case 603:
      return "busy";
    case 487:
      return nullptr;  // cancelled
    default:
      return scode >= 400 ? "error" : nullptr;
  }
}

int menu_init() {
  if (running) return 0;
  running = true;
  return uag_event_register(EventHandler, nullptr);
}

void menu_close() {
  if (!running) return;
  running = false;
  uag_event_unregister(EventHandler);
  list_flush(&redials);
}

void menu_set_tone_handler(menu_tone_h* handler) { tone_handler = handler; }

void menu_redial_cancel() { list_flush(&redials); }

uint32_t menu_redials_pending() { return list_count(&redials); }
