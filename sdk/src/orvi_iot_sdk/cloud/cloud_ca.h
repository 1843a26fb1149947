// CA certificates that the cloud hands out per host, cached in 10 slots for
// the TLS layer: parsed into a session's chain before the handshake and
// fetched again after a failed one.
#pragma once

#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>

#define CLOUD_CA_SLOT_CNT 10
#define CLOUD_CA_REQUEST_TRIES 3

// Asks the cloud for the CA certificate of a host: 0 and a Malloc'd
// certificate (PEM or DER) with its length; -803 when the answer held no JSON
// data; any other negative value for a failed try. Installed by the cloud link.
typedef int (*CloudCaRequestFn)(const char* host, char** cert, size_t* cert_len);

void cloud_ca_set_request_fn(CloudCaRequestFn fn);
// Stores (or replaces) the certificate of a host. 0; -2 null or empty
// arguments; -3 out of memory; -1 when all 10 slots hold other hosts.
int cloud_ca_store(const char* host, const char* cert, size_t cert_len);
// Empties every slot (the link's certificates are fetched again on use).
void cloud_ca_clear(void);
// After a failed handshake: fetches the host's certificate again (3 tries) and
// replaces the cached one. 0; -2 null host; -1 host not cached; -803 no
// certificate came; -3 out of memory.
int cloud_replace_ca(const char* host);
// Parses the certificate cached for the host into the chain. -2 null chain or
// host; -901 nothing cached; else the X.509 parser's result (0 on success).
int cloud_parse_ca_for_url(mbedtls_x509_crt* chain, const char* host, uint16_t port);
