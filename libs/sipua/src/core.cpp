// The stack itself: the SIP instance, the session socket and the event loop,
// with the thread bracket that lets other threads call in.
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "internal.h"

namespace {
struct sip* sip_stack;
struct sipsess_sock* session_socket;
struct dnsc* dns_client;
char* software_text;
pthread_t stack_thread;
bool have_stack_thread;
sipua_print_h* print_handler;
// A thread that started a timer or a socket while the loop sleeps in poll
// wakes it through this pipe, so the loop recomputes its timeout.
int wake_pipe[2] = {-1, -1};
thread_local int enter_depth;
// A stop asked for before the loop runs must still end it.
std::atomic<bool> stop_requested;
struct tmr stop_check;

void StopCheck(void* arg) {
  (void)arg;
  if (stop_requested) re_cancel();
}

void WakeHandler(int flags, void* arg) {
  (void)flags;
  (void)arg;
  char drain[64];
  while (read(wake_pipe[0], drain, sizeof(drain)) > 0) {
  }
}

int OpenWakePipe() {
  if (pipe(wake_pipe) != 0) return errno;
  for (int fd : wake_pipe) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // The pipe took the lowest free descriptors: the stack's share starts there.
  int err = descriptors_limit(wake_pipe[0]);
  if (err != 0) return err;
  return fd_listen(wake_pipe[0], FD_READ, WakeHandler, nullptr);
}

void CloseWakePipe() {
  if (wake_pipe[0] >= 0) {
    fd_close(wake_pipe[0]);
    close(wake_pipe[0]);
    close(wake_pipe[1]);
  }
  wake_pipe[0] = wake_pipe[1] = -1;
}

void Wake() {
  if (wake_pipe[1] >= 0) {
    char byte = 1;
    if (write(wake_pipe[1], &byte, 1) < 0) {
      // A full pipe already wakes the loop.
    }
  }
}

int PrintHandler(const char* p, size_t size, void* arg) {
  std::string* text = static_cast<std::string*>(arg);
  text->append(p, size);
  return 0;
}

void ExitHandler(void* arg) {
  (void)arg;
  re_cancel();
}

// Formats the text, then gives it to the application's print handler, or to stdout.
int VPrint(const char* fmt, va_list ap) {
  std::string text;
  int err = re_vhprintf(fmt, ap, PrintHandler, &text);
  if (print_handler != nullptr) {
    print_handler(text.c_str());
  } else {
    fputs(text.c_str(), stdout);
    fflush(stdout);
  }
  return err;
}

int OpenDnsClient() {
  struct sa servers[4];
  uint32_t count = 4;
  char domain[64] = "";
  if (dns_srv_get(domain, sizeof(domain), servers, &count) != 0) count = 0;
  return dnsc_alloc(&dns_client, nullptr, servers, count);
}
}  // namespace

struct sip* core_sip() {
  return sip_stack;
}
struct sipsess_sock* core_sessock() {
  return session_socket;
}
const char* core_software() { return software_text != nullptr ? software_text : "sipua"; }

void core_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VPrint(fmt, ap);
  va_end(ap);
}

int sipua_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int err = VPrint(fmt, ap);
  va_end(ap);
  return err;
}

void sipua_set_print_handler(sipua_print_h* handler) { print_handler = handler; }

int sipua_init(const char* software, bool udp, bool tcp, bool tls) {
  if (sip_stack != nullptr) return EALREADY;
  stack_thread = pthread_self();
  have_stack_thread = true;
  str_dup(&software_text, software != nullptr ? software : "sipua");
  int err = OpenWakePipe();
  if (err == 0) err = OpenDnsClient();
  if (err == 0) err = sip_alloc(&sip_stack, dns_client, 32, 32, 32, software_text, ExitHandler, nullptr);
  if (err == 0) err = transport_start(udp, tcp, tls);
  if (err == 0) err = sipsess_listen(&session_socket, sip_stack, 32, incoming_connection, nullptr);
  if (err == 0) err = incoming_init();
  if (err != 0) {
    core_print("sipua: init failed (%m)\n", err);
    sipua_close();
  }
  return err;
}

void sipua_close() {
  ua_close_all();
  menu_redial_cancel();
  netroam_close();
  incoming_close();
  session_socket = static_cast<struct sipsess_sock*>(mem_deref(session_socket));
  transport_close();
  if (sip_stack != nullptr) sip_close(sip_stack, true);
  sip_stack = static_cast<struct sip*>(mem_deref(sip_stack));
  dns_client = static_cast<struct dnsc*>(mem_deref(dns_client));
  software_text = static_cast<char*>(mem_deref(software_text));
  CloseWakePipe();
  descriptors_close();
}

int sipua_main() {
  tmr_init(&stop_check);
  tmr_start(&stop_check, 0, StopCheck, nullptr);
  int err = re_main(nullptr);
  tmr_cancel(&stop_check);
  stop_requested = false;
  return err;
}

void sipua_stop() {
  sipua_thread_enter();
  stop_requested = true;
  re_cancel();
  sipua_thread_leave();
}

int sipua_on_stack_thread() { return have_stack_thread && pthread_equal(stack_thread, pthread_self()) ? 1 : 0; }

void sipua_thread_enter() {
  if (sipua_on_stack_thread()) return;
  if (enter_depth++ == 0) re_thread_enter();
}

void sipua_thread_leave() {
  if (sipua_on_stack_thread()) return;
  if (enter_depth == 0) return;
  if (--enter_depth == 0) {
    re_thread_leave();
    Wake();
  }
}
