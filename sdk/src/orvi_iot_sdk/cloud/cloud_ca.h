// CA certificates that the cloud hands out per host, cached in 10 slots for
// the TLS layer: parsed into a session's chain before the handshake and
// fetched again after a failed one. The cache is keyed by host name; with all
// slots taken, a new host takes the slot of the least recently used one.
#pragma once

#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>

#include "orvi_adapter/system/uni_mutex.h"

#define CLOUD_CA_SLOT_CNT 10

// The lock of the slots (reach it with GetOnceMutex). The calls below take it
// themselves; it is never held across a certificate request.
extern OnceMutex cloud_ca_lock;
#define CLOUD_CA_REQUEST_TRIES 3

// Asks the cloud for the CA certificate of a host: 0 and a Malloc'd
// certificate (PEM or DER) with its length; -803 when the answer held no JSON
// data; any other negative value for a failed try. Installed by the cloud link.
typedef int (*CloudCaRequestFn)(const char* host, char** cert, size_t* cert_len);

void cloud_ca_set_request_fn(CloudCaRequestFn fn);
// Stores (or replaces) the certificate of a host, evicting the least recently
// used host when all 10 slots hold others. 0; -2 null or empty arguments; -3
// out of memory.
int cloud_ca_store(const char* host, const char* cert, size_t cert_len);
// Empties every slot (the link's certificates are fetched again on use).
void cloud_ca_clear(void);
// Makes sure the host's certificate is cached: 0 when it is or once it was
// fetched (3 tries); -2 null host; -1 no certificate came.
int cloud_require_new_ca(const char* host);
// Whether the host has a cached certificate (1 / 0).
int cloud_ca_is_cached(const char* host);
// After a failed handshake: fetches the host's certificate again (3 tries) and
// replaces the cached one. 0; -2 null host; -1 host not cached; -803 no
// certificate came; -3 out of memory.
int cloud_replace_ca(const char* host);
// Parses the certificate cached for the host into the chain. -2 null chain or
// host; -901 nothing cached; else the X.509 parser's result (0 on success).
int cloud_parse_ca_for_url(mbedtls_x509_crt* chain, const char* host, uint16_t port);
