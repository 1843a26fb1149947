// The CA cache of the cloud link. One lock guards the slots; certificate
// requests run without it, as they go to the network.
#include "orvi_iot_sdk/cloud/cloud_ca.h"

#include <atomic>
#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_base/log/uni_log.h"

// `constinit` makes the lock constant-initialized, so it exists before any dynamic initialization.
constinit OnceMutex cloud_ca_lock;

namespace {

// A null `host` marks an empty slot; `len` counts the certificate bytes without the added
// terminator.
struct CaSlot {
  char* host;
  char* cert;   // zero-terminated copy
  size_t len;
  uint64_t used;   // the use counter's value at the last store or parse
};

CaSlot g_slots[CLOUD_CA_SLOT_CNT];
uint64_t g_use_counter = 0;   // under the lock
// Atomic, so the request function can be swapped without the slot lock; each try loads it again.
std::atomic<CloudCaRequestFn> g_request{nullptr};

// Index of the host's slot, or -1; called with the lock held.
int find_slot(const char* host) {
  for (int i = 0; i < CLOUD_CA_SLOT_CNT; ++i) {
    if (g_slots[i].host != nullptr && strcmp(g_slots[i].host, host) == 0) return i;
  }
  return -1;
}

// A free slot, else the least recently used one; called with the lock held.
int victim_slot() {
  // The first empty slot wins at once. Otherwise the smallest `used` value marks the least
  // recently used slot, e.g. with values 7, 3 and 9 the second slot is chosen.
  int oldest = 0;
  for (int i = 0; i < CLOUD_CA_SLOT_CNT; ++i) {
    if (g_slots[i].host == nullptr) return i;
    if (g_slots[i].used < g_slots[oldest].used) oldest = i;
  }
  return oldest;
}

// Asks the cloud for the host's certificate, up to 3 times: 0 and a Malloc'd
// certificate; -803 when an answer held none (no further tries); -1.
int fetch_cert(const char* host, int idx, char** cert, size_t* len) {
  for (int tries = 0; tries < CLOUD_CA_REQUEST_TRIES; ++tries) {
    CloudCaRequestFn request = g_request.load();
    *cert = nullptr;
    *len = 0;
    // With no request function installed, each try counts as a failed one.
    int ret = request != nullptr ? request(host, cert, len) : OPRT_COM_ERROR;
    if (ret == OPRT_CR_CJSON_ERR) {
      PR_ERR("can not get json data from server\n");
      Free(*cert);
      *cert = nullptr;
      return OPRT_CR_CJSON_ERR;
    }
    // A success code alone is not enough: a null or empty certificate is freed and the request
    // tried again.
    if (ret == OPRT_OK && *cert != nullptr && *len != 0) return OPRT_OK;
    Free(*cert);
    *cert = nullptr;
    PR_ERR("certificate get failed %d CA_list[%d]", ret, idx);
  }
  PR_ERR("get certificate fail 3 times,so we do return");
  return OPRT_COM_ERROR;
}

char* copy_cert(const char* cert, size_t len) {
  auto* copy = static_cast<char*>(Malloc(len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, cert, len);
  copy[len] = '\0';
  return copy;
}

}  // namespace

void cloud_ca_set_request_fn(CloudCaRequestFn fn) { g_request.store(fn); }

int cloud_ca_store(const char* host, const char* cert, size_t cert_len) {
  if (host == nullptr || host[0] == '\0' || cert == nullptr || cert_len == 0) return OPRT_INVALID_PARM;
  // Both copies are made before the lock is taken, so it is not held across allocation.
  char* copy = copy_cert(cert, cert_len);
  char* name = uni_strdup(host);
  if (copy == nullptr || name == nullptr) {
    Free(copy);
    Free(name);
    return OPRT_MALLOC_FAILED;
  }
  char* old_cert = nullptr;
  char* old_host = nullptr;
  LockMutex(GetOnceMutex(&cloud_ca_lock));
  int idx = find_slot(host);
  // Only a new host moves its name into the slot. For a host already cached, `name` stays set and
  // is freed at the end.
  if (idx < 0) {
    idx = victim_slot();
    if (g_slots[idx].host != nullptr) PR_NOTICE("CA slot %d of %s given to %s", idx, g_slots[idx].host, host);
    old_host = g_slots[idx].host;
    g_slots[idx].host = name;
    name = nullptr;
  }
  old_cert = g_slots[idx].cert;
  g_slots[idx].cert = copy;
  g_slots[idx].len = cert_len;
  // Storing makes the slot the most recently used one.
  g_slots[idx].used = ++g_use_counter;
  UnlockMutex(GetOnceMutex(&cloud_ca_lock));
  // The replaced certificate and evicted host name are freed after unlocking.
  Free(old_cert);
  Free(old_host);
  Free(name);
  return OPRT_OK;
}

int cloud_ca_is_cached(const char* host) {
  if (host == nullptr) return 0;
  LockMutex(GetOnceMutex(&cloud_ca_lock));
  int idx = find_slot(host);
  UnlockMutex(GetOnceMutex(&cloud_ca_lock));
  return idx >= 0 ? 1 : 0;
}

int cloud_require_new_ca(const char* host) {
  if (host == nullptr) {
    PR_ERR("input null");
    return OPRT_INVALID_PARM;
  }
  PR_DEBUG("require CA for url %s", host);
  // The cache check and the fetch are not done under one lock, so two callers may both fetch; the
  // later store replaces the earlier one.
  if (cloud_ca_is_cached(host)) {
    PR_DEBUG("CA exist for url already");
    return OPRT_OK;
  }
  char* cert = nullptr;
  size_t len = 0;
  int ret = fetch_cert(host, -1, &cert, &len);
  // A `-803` from `fetch_cert` is reported as `-1` here too.
  if (ret != OPRT_OK) return OPRT_COM_ERROR;
  ret = cloud_ca_store(host, cert, len);
  Free(cert);
  return ret;
}

void cloud_ca_clear(void) {
  // The slots are copied out and zeroed under the lock; the strings are freed after it is
  // released.
  CaSlot old[CLOUD_CA_SLOT_CNT];
  LockMutex(GetOnceMutex(&cloud_ca_lock));
  memcpy(old, g_slots, sizeof(old));
  memset(g_slots, 0, sizeof(g_slots));
  UnlockMutex(GetOnceMutex(&cloud_ca_lock));
  for (CaSlot& slot : old) {
    Free(slot.host);
    Free(slot.cert);
  }
}

int cloud_replace_ca(const char* host) {
  if (host == nullptr) {
    PR_ERR("input null");
    return OPRT_INVALID_PARM;
  }
  PR_DEBUG("replace CA for url %s", host);
  LockMutex(GetOnceMutex(&cloud_ca_lock));
  int idx = find_slot(host);
  UnlockMutex(GetOnceMutex(&cloud_ca_lock));
  // `idx` serves only the log messages. `cloud_ca_store` looks the host up again, so if the slot
  // was taken meanwhile the host gets a new one.
  if (idx < 0) {
    PR_ERR("can not find the replace CA");
    return OPRT_COM_ERROR;
  }

  char* cert = nullptr;
  size_t len = 0;
  int fetched = fetch_cert(host, idx, &cert, &len);
  // Every fetch failure, `-1` included, is reported as `-803`.
  if (fetched != OPRT_OK) return OPRT_CR_CJSON_ERR;

  int ret = cloud_ca_store(host, cert, len);
  Free(cert);
  if (ret != OPRT_OK) return ret == OPRT_MALLOC_FAILED ? OPRT_MALLOC_FAILED : OPRT_COM_ERROR;
  PR_DEBUG("replace CA success! stored for i:%d url %s", idx, host);
  return OPRT_OK;
}

int cloud_parse_ca_for_url(mbedtls_x509_crt* chain, const char* host, uint16_t port) {
  (void)port;   // certificates are kept per host
  if (chain == nullptr || host == nullptr) return OPRT_INVALID_PARM;
  int ret = OPRT_NOT_FOUND;
  LockMutex(GetOnceMutex(&cloud_ca_lock));
  int idx = find_slot(host);
  if (idx >= 0 && g_slots[idx].cert != nullptr) {
    const CaSlot& slot = g_slots[idx];
    // PEM text is parsed with its terminating zero, DER without.
    bool pem = memmem(slot.cert, slot.len, "-----BEGIN", 10) != nullptr;
    // `copy_cert` wrote a zero after the data, so reading `len + 1` bytes for PEM stays inside the
    // copy.
    ret = mbedtls_x509_crt_parse(chain, reinterpret_cast<const unsigned char*>(slot.cert),
                                 pem ? slot.len + 1 : slot.len);
    // Parsing counts as a use, so hosts in active use are evicted last.
    g_slots[idx].used = ++g_use_counter;
  }
  UnlockMutex(GetOnceMutex(&cloud_ca_lock));
  return ret;
}
