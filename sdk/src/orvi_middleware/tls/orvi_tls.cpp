// TLS client sessions: configuration, the handshake on the layer's own timed
// socket I/O, and locked reads and writes through the caller's callbacks.
// Randomness comes from a CTR-DRBG per session seeded from the system CSPRNG.
#include "orvi_middleware/tls/orvi_tls.h"

#include <fcntl.h>
#include <mbedtls/debug.h>
#include <mbedtls/net_sockets.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "orvi_adapter/network/uni_network.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/cloud/cloud_ca.h"
#include "orvi_middleware/tls/orvi_tls_internal.h"
#include "platform/Random.h"

namespace {

// Read and reset to 1 by each orvi_tls_connect, so a 0 stored through orvi_tls_set_load_cert
// affects only the next connect.
std::atomic<int> g_load_cert{1};
// Verification mode given to every new configuration; a value other than required is logged when a
// session is configured.
std::atomic<int> g_verify_mode{MBEDTLS_SSL_VERIFY_REQUIRED};

// Offered, in this order, when the CA is loaded.
const int kSuites[] = {
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,         // 0xC013
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256,      // 0xC027
    MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256,            // 0x00AE
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,    // 0xC02B
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA,       // 0xC009
    0,
};

// Personalisation string for the DRBG seed; its terminating zero is left out of the length passed
// in configure.
const unsigned char kDrbgPersonal[] = "orvi_tls";

// Entropy source for the per-session CTR-DRBG: any failure of the platform random call becomes the
// DRBG's entropy-source error, which makes the seed in configure fail.
int entropy_cb(void*, unsigned char* out, size_t len) {
  return Plat_RandomBytes(out, len) == 0 ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

// Routes mbedtls debug output to the raw log; how much is printed depends on the mbedtls debug
// threshold, which is not set here.
void debug_cb(void*, int, const char* file, int line, const char* text) { uni_log_print_raw("%s %d:%s", file, line, text); }

// A failing fcntl counts as non-blocking, so hs_recv then leaves the socket's mode untouched.
bool is_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

// Send side of the handshake I/O, with the session as context. The adapter error checked here
// becomes WANT_WRITE so the handshake loop retries; any other error ends the handshake.
int hs_send(void* ctx, const unsigned char* buf, size_t len) {
  auto* s = static_cast<TlsSession*>(ctx);
  int ret = unw_send(s->sockfd, buf, len);
  if (ret >= 0) return ret;
  int code = unw_get_errno();
  PR_ERR("unw_send error ret %d, errno %d", ret, code);
  return code == -4 ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
}

// Called by the sniffer when the server's PSK hint arrives. It derives the key for that hint and
// installs it for this handshake only, replacing the hint-less key set in configure. The key is
// wiped from the stack either way.
void on_psk_hint(void* arg, const uint8_t* hint, size_t hint_len) {
  auto* s = static_cast<TlsSession*>(arg);
  uint8_t key[ORVI_TLS_PSK_KEY_LEN];
  tls_psk_make_key(s->psk_identity, hint, hint_len, key);
  int ret = mbedtls_ssl_set_hs_psk(&s->ssl, key, sizeof(key));
  memset(key, 0, sizeof(key));
  if (ret != 0) PR_ERR("set psk from hint fails %x", -ret);
}

// Waits up to the session's timeout for the socket to become readable, then
// receives once; the socket's blocking mode is left as it was.
int hs_recv(void* ctx, unsigned char* buf, size_t len) {
  auto* s = static_cast<TlsSession*>(ctx);
  bool blocking = is_blocking(s->sockfd);
  if (blocking) unw_set_block(s->sockfd, 0);
  // Poll time in milliseconds, e.g. timeout_s 10 gives 10000. A time-out (0) or poll error returns
  // -1, which mbedtls treats as a hard failure rather than WANT_READ, so the handshake ends.
  int ret = unw_poll(s->sockfd, POLLIN, s->timeout_s * 1000);
  if (ret <= 0) {
    if (blocking) unw_set_block(s->sockfd, 1);
    PR_ERR("select fail.%d", ret);
    return -1;
  }
  ret = unw_recv(s->sockfd, buf, len);
  int code = ret < 0 ? unw_get_errno() : 0;
  // Blocking mode is restored on every path after the receive, and errno is captured before that
  // call can change it.
  if (blocking) unw_set_block(s->sockfd, 1);
  if (ret < 0) {
    if (code == -4) return MBEDTLS_ERR_SSL_WANT_READ;
    PR_ERR("unw_recv error ret %d, errno %d", ret, code);
    return MBEDTLS_ERR_NET_RECV_FAILED;
  }
  // Received handshake bytes are fed to the sniffer only when a PSK was configured, so that it can
  // find the server's hint.
  if (ret > 0 && s->use_psk != 0) tls_sniffer_feed(&s->sniffer, buf, static_cast<size_t>(ret), on_psk_hint, s);
  return ret;
}

// Configuration up to the SSL setup. 0 or the mbedtls error.
int configure(TlsSession* s, const char* host, uint16_t port, int check_host, int load_cert) {
  mbedtls_ssl_conf_dbg(&s->conf, debug_cb, nullptr);
  // The DRBG must be seeded before it is attached to the configuration as its RNG.
  int ret = mbedtls_ctr_drbg_seed(&s->drbg, entropy_cb, nullptr, kDrbgPersonal, sizeof(kDrbgPersonal) - 1);
  if (ret != 0) {
    PR_ERR("mbedtls_ctr_drbg_seed Fail. %x", -ret);
    return ret;
  }
  ret = mbedtls_ssl_config_defaults(&s->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
  if (ret != 0) {
    PR_ERR("mbedtls_ssl_config_defaults Fail. %x %d", -ret, ret);
    return ret;
  }
  mbedtls_ssl_conf_rng(&s->conf, mbedtls_ctr_drbg_random, &s->drbg);
  int mode = g_verify_mode.load();
  if (mode != MBEDTLS_SSL_VERIFY_REQUIRED) PR_NOTICE("tls cert verify mode:%d", mode);
  mbedtls_ssl_conf_authmode(&s->conf, mode);

  // The pre-shared-key suite is offered only with a key; this one is right for
  // a server without a hint and is replaced when the server sends one.
  if (tls_psk_make_identity(s->psk_identity)) {
    uint8_t key[ORVI_TLS_PSK_KEY_LEN];
    tls_psk_make_key(s->psk_identity, nullptr, 0, key);
    // The identity length is the whole identity array, not a string length.
    ret = mbedtls_ssl_conf_psk(&s->conf, key, sizeof(key), s->psk_identity, sizeof(s->psk_identity));
    memset(key, 0, sizeof(key));
    if (ret != 0) PR_ERR("mbedtls_ssl_conf_psk Fail. %x", -ret);
    s->use_psk = ret == 0 ? 1 : 0;
  }

  if (load_cert != 0) {
    ret = tls_parse_setting_ca(&s->ca);
    if (ret != 0) {
      PR_ERR("cert parse fail. ret: %x", -ret);
      return ret;
    }
    // The setting CA is parsed first; the CA chain and the cipher-suite list are only applied when
    // certificates are loaded, otherwise the mbedtls defaults are offered.
    cloud_parse_ca_for_url(&s->ca, host, port);
    mbedtls_ssl_conf_ca_chain(&s->conf, &s->ca, nullptr);
    mbedtls_ssl_conf_ciphersuites(&s->conf, kSuites);
  }
  ret = mbedtls_ssl_setup(&s->ssl, &s->conf);
  if (ret != 0) {
    PR_ERR("mbedtls_ssl_setup Fail. 0x%x", -ret);
    return ret;
  }
  // The host name is checked only when a CA was loaded and the caller asked for the check.
  if (load_cert != 0 && check_host != 0) {
    ret = mbedtls_ssl_set_hostname(&s->ssl, host);
    if (ret != 0) {
      PR_ERR("mbedtls_ssl_set_hostname Fail. 0x%x", -ret);
      return ret;
    }
  }
  return 0;
}

}  // namespace

int orvi_tls_init(void) { return 0; }

void orvi_tls_set_load_cert(int flag) {
  PR_DEBUG("set cert loaded:%d", flag);
  g_load_cert.store(flag);
}

int orvi_tls_connect(TlsSession** out, const char* host, uint16_t port, int check_host, void* net_ctx,
                     TlsSendFn send, TlsRecvFn recv, int sockfd, uint32_t timeout_s) {
  // The flag is reset before the arguments are checked, so even a rejected call uses up a 0 set
  // earlier.
  int load_cert = g_load_cert.exchange(1);
  if (out == nullptr || host == nullptr) {
    PR_ERR("NULL Input");
    return -ENOENT;
  }
  if (net_ctx == nullptr || send == nullptr || recv == nullptr) {
    PR_ERR("custom net ctx must be set");
    return -1;
  }
  // The session is zeroed so that orvi_tls_disconnect can free its mbedtls parts at any later
  // failure point; sockfd -1 marks it as having no socket yet.
  auto* s = static_cast<TlsSession*>(Malloc(sizeof(TlsSession)));
  if (s == nullptr) {
    PR_ERR("malloc fails");
    return -ESRCH;
  }
  memset(s, 0, sizeof(*s));
  s->sockfd = -1;
  int ret = CreateMutexAndInit(&s->write_mutex);
  if (ret != 0) {
    PR_ERR("mutex create Fail. %d", ret);
    Free(s);
    return ret;
  }
  ret = CreateMutexAndInit(&s->read_mutex);
  if (ret != 0) {
    PR_ERR("read_mutex create Fail. %d", ret);
    DestroyMutex(s->write_mutex);
    Free(s);
    return ret;
  }
  mbedtls_ssl_init(&s->ssl);
  mbedtls_ssl_config_init(&s->conf);
  mbedtls_x509_crt_init(&s->ca);
  mbedtls_ctr_drbg_init(&s->drbg);
  tls_sniffer_init(&s->sniffer);
  *out = s;
  uint64_t t_start = uni_get_posix_time_ms();
  // This mbedtls build has no allocator hook, so it allocates from the heap.

  ret = configure(s, host, port, check_host, load_cert);
  if (ret != 0) return ret;

  // With a socket, the handshake runs on hs_send and hs_recv with their per-receive poll time-out;
  // without one, the caller's callbacks serve the handshake too.
  if (sockfd >= 0) {
    s->sockfd = sockfd;
    s->timeout_s = timeout_s;
    unw_set_timeout(sockfd, timeout_s * 1000, 1);
    mbedtls_ssl_set_bio(&s->ssl, s, hs_send, hs_recv, nullptr);
  } else {
    PR_ERR("IN ORVI SDK,shoule not enter here!!!!!");
    mbedtls_ssl_set_bio(&s->ssl, net_ctx, send, recv, nullptr);
  }

  uint64_t t_setup = uni_get_posix_time_ms();
  // Only the would-block results are retried: after any other error the
  // context must not be driven further.
  while ((ret = mbedtls_ssl_handshake(&s->ssl)) != 0) {
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    PR_ERR("mbedtls_ssl_handshake returned %x %d", -ret, ret);
    cloud_replace_ca(host);
    return ret;
  }
  uint64_t t_shake = uni_get_posix_time_ms();
  // After the handshake, reads and writes go through the caller's callbacks and context.
  mbedtls_ssl_set_bio(&s->ssl, net_ctx, send, recv, nullptr);
  // With the default required mode a failed verification already ends the handshake; here any
  // flags are only logged and the connect still returns 0.
  uint32_t flags = mbedtls_ssl_get_verify_result(&s->ssl);
  if (flags != 0) PR_ERR("mbedtls_ssl_get_verify_result flag %x", flags);
  uint64_t t_verify = uni_get_posix_time_ms();
  // Three costs are logged: configuration, handshake and verification, each as a difference of
  // millisecond timestamps.
  PR_NOTICE("sock(%d) Suit:%s Cost:%llu(setup)%llu(shake)%llu(verify)", sockfd, mbedtls_ssl_get_ciphersuite(&s->ssl),
            static_cast<unsigned long long>(t_setup - t_start), static_cast<unsigned long long>(t_shake - t_setup),
            static_cast<unsigned long long>(t_verify - t_shake));
  return 0;
}

// Partial writes advance the offset and would-block results retry, all under the write mutex, so
// concurrent writers' records do not interleave. Returns len only once every byte has been
// accepted.
int orvi_tls_write(TlsSession* s, const uint8_t* buf, size_t len) {
  if (s == nullptr || buf == nullptr || len == 0) {
    PR_ERR("Input Invalid");
    return -ENOENT;
  }
  LockMutex(s->write_mutex);
  size_t done = 0;
  while (done < len) {
    int ret = mbedtls_ssl_write(&s->ssl, buf + done, len - done);
    if (ret > 0) {
      done += static_cast<size_t>(ret);
      continue;
    }
    if (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    PR_ERR("mbedtls_ssl_write returned %d", ret);
    UnlockMutex(s->write_mutex);
    return ret;
  }
  UnlockMutex(s->write_mutex);
  return static_cast<int>(len);
}

int orvi_tls_read(TlsSession* s, uint8_t* buf, size_t len) {
  if (s == nullptr || buf == nullptr || len == 0) {
    PR_ERR("Input Invalid");
    return -ENOENT;
  }
  LockMutex(s->read_mutex);
  // A single read under the read mutex; WANT_READ and other mbedtls codes go back to the caller as
  // they are.
  int ret = mbedtls_ssl_read(&s->ssl, buf, len);
  UnlockMutex(s->read_mutex);
  return ret;
}

int orvi_tls_disconnect(TlsSession* s) {
  if (s == nullptr) {
    PR_ERR("Input Invalid");
    return -ENOENT;
  }
  // Taking the read mutex waits out any read in progress. The write mutex is not taken.
  int ret = LockMutex(s->read_mutex);
  if (ret != 0) {
    PR_ERR("read_mutex lock err %d", ret);
    return ret;
  }
  mbedtls_x509_crt_free(&s->ca);
  mbedtls_ssl_free(&s->ssl);
  mbedtls_ssl_config_free(&s->conf);
  mbedtls_ctr_drbg_free(&s->drbg);
  UnlockMutex(s->read_mutex);
  DestroyMutex(s->read_mutex);
  DestroyMutex(s->write_mutex);
  // The session is zeroed before it is freed.
  memset(s, 0, sizeof(*s));
  Free(s);
  PR_DEBUG("ORVI_TLS Disconnect Success");
  return 0;
}

const char* orvi_tls_get_ciphersuite(TlsSession* s) {
  // Null or not-yet-negotiated sessions give an empty string, never null.
  if (s == nullptr) return "";
  const char* name = mbedtls_ssl_get_ciphersuite(&s->ssl);
  return name != nullptr ? name : "";
}
