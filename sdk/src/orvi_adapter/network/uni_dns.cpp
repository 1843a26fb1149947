// The DNS cache in front of the system resolver. A hit needs the whole host
// name to match, and every entry expires, so a cloud endpoint that moves is
// looked up again. The resolver runs under the cache mutex: lookups are
// serialised, which also keeps the resolver's own state private to one caller.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <atomic>
#include <cstring>

#include "orvi_adapter/network/uni_network.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"

namespace {

struct DnsEntry {
  char name[UNW_DNS_NAME_MAX];   // empty: a free entry
  uint32_t addr;
  uint64_t expires_ms;
};

struct DnsCache {
  std::atomic<MutexHandle> mutex{nullptr};
  DnsEntry entries[UNW_DNS_CACHE_CNT];
  std::atomic<UnwGethostbynameFn> hook{nullptr};
  std::atomic<UnwClockFn> clock{nullptr};
  std::atomic<uint32_t> ttl_ms{UNW_DNS_DEFAULT_TTL_MS};
};

DnsCache g_dns;

uint64_t now_ms() {
  UnwClockFn clock = g_dns.clock.load();
  return clock != nullptr ? clock() : uni_get_mono_ms();
}

// Index of the live entry holding exactly this host, or -1. Expired entries
// are emptied on the way. Called with the mutex held.
int find_entry(const char* host, uint64_t now) {
  for (int i = 0; i < UNW_DNS_CACHE_CNT; ++i) {
    DnsEntry& e = g_dns.entries[i];
    if (e.name[0] == '\0') continue;
    if (now >= e.expires_ms) {
      memset(&e, 0, sizeof(e));
      continue;
    }
    if (strcmp(e.name, host) == 0) return i;
  }
  return -1;
}

// The system resolver: 0 and the first IPv4 address, or -3000.
int resolve(const char* host, uint32_t* addr) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int ret = getaddrinfo(host, nullptr, &hints, &res);
  if (ret != 0 || res == nullptr) {
    PR_ERR("gethostbyname error %d\n", ret);
    // The resolver configuration may have changed since the process started.
    int rret = res_init();
    if (rret == 0) {
      PR_DEBUG("call orvi_hal_net_res_init");
    } else {
      PR_ERR("res init failed %d\n", rret);
    }
    if (res != nullptr) freeaddrinfo(res);
    return UNW_SOCKET_ERR_BASE;
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  *addr = ntohl(sa->sin_addr.s_addr);
  freeaddrinfo(res);
  return 0;
}

}  // namespace

int unw_dns_cache_init(void) {
  MutexHandle made = nullptr;
  if (g_dns.mutex.load() != nullptr) return -1;
  if (CreateMutexAndInit(&made) != 0) return -1;
  MutexHandle expected = nullptr;
  if (!g_dns.mutex.compare_exchange_strong(expected, made)) {
    DestroyMutex(made);
    return -1;
  }
  return 0;
}

int unw_dns_cache_release(void) {
  MutexHandle mutex = g_dns.mutex.exchange(nullptr);
  memset(g_dns.entries, 0, sizeof(g_dns.entries));
  g_dns.hook.store(nullptr);
  g_dns.clock.store(nullptr);
  g_dns.ttl_ms.store(UNW_DNS_DEFAULT_TTL_MS);
  if (mutex == nullptr) return -1;
  DestroyMutex(mutex);
  return 0;
}

int unw_dns_cache_clear(void) {
  MutexHandle mutex = g_dns.mutex.load();
  if (mutex == nullptr) return -1;
  LockMutex(mutex);
  memset(g_dns.entries, 0, sizeof(g_dns.entries));
  UnlockMutex(mutex);
  return 0;
}

int unw_dns_cache_del(const char* host) {
  MutexHandle mutex = g_dns.mutex.load();
  if (mutex == nullptr || host == nullptr) return -1;
  LockMutex(mutex);
  int idx = find_entry(host, now_ms());
  if (idx >= 0) {
    PR_DEBUG("clean dns info for %s\n", host);
    memset(&g_dns.entries[idx], 0, sizeof(DnsEntry));
  }
  UnlockMutex(mutex);
  return 0;
}

void unw_reg_gethostbyname(UnwGethostbynameFn fn) {
  PR_DEBUG("register extern gethostbyname");
  g_dns.hook.store(fn);
}

void unw_dns_cache_set_ttl(uint32_t ttl_ms) { g_dns.ttl_ms.store(ttl_ms != 0 ? ttl_ms : UNW_DNS_DEFAULT_TTL_MS); }

void unw_dns_cache_set_clock(UnwClockFn fn) { g_dns.clock.store(fn); }

int unw_gethostbyname(const char* host, uint32_t* addr, void* arg) {
  if (host == nullptr || addr == nullptr) return UNW_SOCKET_ERR_BASE;
  UnwGethostbynameFn hook = g_dns.hook.load();
  if (hook != nullptr) return hook(host, addr, arg);

  MutexHandle mutex = g_dns.mutex.load();
  if (mutex == nullptr) return resolve(host, addr);

  LockMutex(mutex);
  uint64_t now = now_ms();
  int idx = find_entry(host, now);
  if (idx >= 0) {
    *addr = g_dns.entries[idx].addr;
    UnlockMutex(mutex);
    return 0;
  }
  int free_idx = -1;
  for (int i = 0; i < UNW_DNS_CACHE_CNT; ++i) {
    if (g_dns.entries[i].name[0] == '\0') free_idx = i;
  }
  uint32_t found = 0;
  int ret = resolve(host, &found);
  if (ret != 0) {
    UnlockMutex(mutex);
    return ret;
  }
  *addr = found;
  // A name that does not fit whole is not cached: a cut name would answer for
  // another host. With every entry live nothing is evicted.
  if (free_idx >= 0 && strlen(host) < UNW_DNS_NAME_MAX) {
    PR_DEBUG("store dns info to position %d for %s 0x%08x\n", free_idx, host, found);
    DnsEntry& e = g_dns.entries[free_idx];
    strcpy(e.name, host);
    e.addr = found;
    e.expires_ms = now + g_dns.ttl_ms.load();
  }
  UnlockMutex(mutex);
  return 0;
}
