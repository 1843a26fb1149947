// DTLS identity makers: a P-256 private key, a self-signed certificate for
// it and the certificate's fingerprint text as SDP carries it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// New EC key on P-256 as PEM into out (zero-filled first); *len in = size,
// out = text length + 1. 0 or -1.
int orvi_p2p_gen_ec_key(char* out, size_t* len);
// Self-signed certificate "CN=Cert,O=WebRTC,C=US" for the key, PEM; 0 or -1.
int orvi_p2p_gen_cert(const char* key_pem, size_t key_len, char* out, size_t* len);
// "<md> <hex:hex:...>" of the certificate's DER bytes, md one of "sha-1",
// "sha-224", "sha-256", "sha-384", "sha-512" (any case). 0 or -1.
// The same text from a certificate's DER bytes.
int orvi_p2p_der_fingerprint(const char* md_name, const uint8_t* der, size_t der_len, char* out, size_t out_size);
int orvi_p2p_cert_fingerprint(const char* md_name, const char* cert_pem, size_t cert_len, char* out,
                              size_t out_size);
