// TLS client sessions of the cloud SDK (HTTPS requests and the MQTT session),
// on mbedtls over a TCP socket the caller owns. The handshake runs on this
// layer's own timed socket I/O; afterwards the session reads and writes
// through the caller's send and receive functions.
#pragma once

#include <cstddef>
#include <cstdint>

// mbedtls' socket callback shapes: bytes done, 0 at the end, or a negative
// mbedtls code (such as MBEDTLS_ERR_SSL_WANT_READ).
typedef int (*TlsSendFn)(void* ctx, const unsigned char* buf, size_t len);
typedef int (*TlsRecvFn)(void* ctx, unsigned char* buf, size_t len);

struct TlsSession;

// The built-in CA is a setting: this file in the storage path overrides it.
#define ORVI_TLS_CA_FILE "orvi_ca.pem"
#define ORVI_TLS_PSK_IDENTITY_LEN 50
#define ORVI_TLS_PSK_KEY_LEN 32

int orvi_tls_init(void);
// Reads the CA setting "<storage path>orvi_ca.pem" once at start; without the
// file the built-in CA applies. 0; -1 when the file exists but cannot be read
// (the built-in CA stays).
int orvi_tls_load_ca_setting(const char* storage_path);
// The built-in CA certificate (PEM).
const char* orvi_tls_builtin_ca(void);
// Whether the next connect loads the CA and checks the server against it; it
// applies to one connect, after which the flag is 1 again.
void orvi_tls_set_load_cert(int flag);
// The two identity texts the pre-shared key is derived from (kept by pointer).
void orvi_tls_set_psk_source(const char* first, const char* second);

// Handshake over sockfd (up to timeout_s for each receive), then the session
// uses send and recv with net_ctx. 0 and the session in *out. The session is
// stored in *out as soon as it exists: after a later failure end it with
// orvi_tls_disconnect. -ENOENT null out; -1 no network context or callbacks;
// -ESRCH out of memory; a mutex error; or the mbedtls error of the failing step.
int orvi_tls_connect(TlsSession** out, const char* host, uint16_t port, int check_host, void* net_ctx,
                     TlsSendFn send, TlsRecvFn recv, int sockfd, uint32_t timeout_s);
// Writes all len bytes: len, or the mbedtls error. -ENOENT bad arguments.
int orvi_tls_write(TlsSession* session, const uint8_t* buf, size_t len);
// One read: bytes, 0, or an mbedtls error (WANT_READ among them). -ENOENT bad arguments.
int orvi_tls_read(TlsSession* session, uint8_t* buf, size_t len);
// Frees the session without a close-notify; the socket stays open. Stop
// writing before calling it. -ENOENT for null.
int orvi_tls_disconnect(TlsSession* session);
// The negotiated cipher suite's name ("" before a handshake).
const char* orvi_tls_get_ciphersuite(TlsSession* session);
