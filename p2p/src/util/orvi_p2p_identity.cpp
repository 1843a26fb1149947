// Key, certificate and fingerprint over mbedtls. Each maker seeds its own
// CTR-DRBG from the entropy source. The key's PEM is never logged, only its
// length.
#include "util/orvi_p2p_identity.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstring>

#include "util/orvi_p2p_log.h"
#include "util/orvi_p2p_misc.h"
#include "util/orvi_p2p_random.h"

namespace {

// Entropy source and CTR-DRBG for a single call. The destructor frees them in reverse order of
// setup, so every return path of the makers releases them.
struct Drbg {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  Drbg() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
  ~Drbg() {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  // Seeds without a personalisation string. A non-zero mbedtls error leaves the generator
  // unusable, and the makers stop there.
  int seed() { return mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0); }
};

void log_failure(const char* function, int ret) {
  char text[128];
  mbedtls_strerror(ret, text, sizeof(text));
  // mbedtls errors are negative; printing -ret after a literal minus shows ret in its usual form,
  // e.g. ret = -0x0034 prints as -0x0034.
  P2P_LOGE(" failed\n  ! %s returned -0x%04x: %s\n", function, static_cast<unsigned>(-ret), text);
}

}  // namespace

int orvi_p2p_gen_ec_key(char* out, size_t* len) {
  // out must have room for the PEM. On any failure the result is -1 and *len is left unchanged.
  if (out == nullptr || len == nullptr || *len == 0) return -1;
  Drbg rng;
  mbedtls_pk_context key;
  mbedtls_pk_init(&key);
  int result = -1;
  int ret = rng.seed();
  if (ret != 0) {
    log_failure("mbedtls_ctr_drbg_seed", ret);
  } else if ((ret = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY))) != 0) {
    log_failure("mbedtls_pk_setup", ret);
  } else if ((ret = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key),
                                        mbedtls_ctr_drbg_random, &rng.drbg)) != 0) {
    log_failure("mbedtls_ecp_gen_key", ret);
  } else {
    // Zero-filling lets strlen find the end of the PEM text, and a buffer too small for the PEM
    // makes the write fail. A PEM of 227 characters leaves *len = 228.
    memset(out, 0, *len);
    if ((ret = mbedtls_pk_write_key_pem(&key, reinterpret_cast<unsigned char*>(out), *len)) != 0) {
      log_failure("mbedtls_pk_write_key_pem", ret);
    } else {
      *len = strlen(out) + 1;
      P2P_LOGD("pkey: %u bytes of PEM\n", static_cast<unsigned>(*len));
      result = 0;
    }
  }
  // Freed on every path, including when setup failed, since pk_init made the context safe to free.
  mbedtls_pk_free(&key);
  return result;
}

int orvi_p2p_gen_cert(const char* key_pem, size_t key_len, char* out, size_t* len) {
  if (key_pem == nullptr || out == nullptr || len == nullptr || *len == 0) return -1;
  Drbg rng;
  mbedtls_pk_context key;
  mbedtls_x509write_cert crt;
  mbedtls_mpi serial;
  mbedtls_pk_init(&key);
  mbedtls_x509write_crt_init(&crt);
  mbedtls_mpi_init(&serial);
  int result = -1;
  char serial_text[20];
  // These decimal digits are parsed in base 10 below into the certificate's serial number.
  orvi_p2p_random_digits(serial_text, sizeof(serial_text));
  // mbedtls wants the PEM's terminating zero inside the length.
  size_t pem_len = strnlen(key_pem, key_len);
  // strnlen stops at key_len, so key_pem need not be zero-terminated. The copy adds the
  // terminating zero.
  char* pem = new char[pem_len + 1];
  memcpy(pem, key_pem, pem_len);
  pem[pem_len] = '\0';
  int ret = rng.seed();
  if (ret != 0) {
    log_failure("mbedtls_ctr_drbg_seed", ret);
  } else if ((ret = mbedtls_mpi_read_string(&serial, 10, serial_text)) != 0) {
    log_failure("mbedtls_mpi_read_string", ret);
  } else if ((ret = mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char*>(pem), pem_len + 1,
                                         nullptr, 0)) != 0) {
    log_failure("mbedtls_pk_parse_key", ret);
  } else {
    // Subject and issuer use the same key and, below, the same name, which makes the certificate
    // self-signed by the parsed private key.
    mbedtls_x509write_crt_set_subject_key(&crt, &key);
    mbedtls_x509write_crt_set_issuer_key(&crt, &key);
    mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    if ((ret = mbedtls_x509write_crt_set_subject_name(&crt, "CN=Cert,O=WebRTC,C=US")) != 0) {
      log_failure("mbedtls_x509write_crt_set_subject_name", ret);
    } else if ((ret = mbedtls_x509write_crt_set_issuer_name(&crt, "CN=Cert,O=WebRTC,C=US")) != 0) {
      log_failure("mbedtls_x509write_crt_set_issuer_name", ret);
    } else if ((ret = mbedtls_x509write_crt_set_serial(&crt, &serial)) != 0) {
      log_failure("mbedtls_x509write_crt_set_serial", ret);
    } else if ((ret = mbedtls_x509write_crt_set_validity(&crt, "20180101000000", "20351231235959")) != 0) {
      log_failure("mbedtls_x509write_crt_set_validity", ret);
    } else {
      memset(out, 0, *len);
      // Signing draws from this call's generator. As with the key, the zeroed buffer lets strlen
      // give the text length, and one more is added for the terminator.
      ret = mbedtls_x509write_crt_pem(&crt, reinterpret_cast<unsigned char*>(out), *len,
                                      mbedtls_ctr_drbg_random, &rng.drbg);
      if (ret != 0) {
        log_failure("mbedtls_x509write_crt_pem", ret);
      } else {
        *len = strlen(out) + 1;
        // Unlike the key, the certificate's whole PEM is logged at DEBUG.
        P2P_LOGD("cert:\n%s\n", out);
        result = 0;
      }
    }
  }
  // Cleanup runs on every path. Each context was initialised first, so freeing an unused one is
  // allowed.
  delete[] pem;
  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&crt);
  mbedtls_pk_free(&key);
  return result;
}

int orvi_p2p_der_fingerprint(const char* md_name, const uint8_t* der, size_t der_len, char* out, size_t out_size) {
  static const struct {
    const char* name;
    mbedtls_md_type_t type;
  } kDigests[] = {
      {"sha-1", MBEDTLS_MD_SHA1},     {"sha-224", MBEDTLS_MD_SHA224}, {"sha-256", MBEDTLS_MD_SHA256},
      {"sha-384", MBEDTLS_MD_SHA384}, {"sha-512", MBEDTLS_MD_SHA512},
  };
  const mbedtls_md_info_t* info = nullptr;
  const char* name = nullptr;
  // A match needs the same length and equal text ignoring case, so "SHA-256" matches and
  // "sha-2560" does not. The table's names are distinct, so at most one entry matches.
  for (const auto& d : kDigests) {
    if (md_name != nullptr && strlen(md_name) == strlen(d.name) &&
        orvi_p2p_strncasecmp(md_name, d.name, strlen(d.name)) == 0) {
      info = mbedtls_md_info_from_type(d.type);
      name = d.name;
    }
  }
  if (info == nullptr) {
    P2P_LOGE("calculate cert fingerprint: invalid md type\n");
    return -1;
  }
  if (der == nullptr || out == nullptr) return -1;
  // 64 bytes hold the largest digest in the table, SHA-512's.
  unsigned char digest[64];
  mbedtls_md(info, der, der_len, digest);
  size_t digest_len = mbedtls_md_get_size(info);
  size_t name_len = strlen(name);
  // Layout is name, space, then hex digits. For sha-256, 32 bytes give 64 digits, 31 colons and a
  // zero (96), after the 8 bytes of "sha-256 ", so out_size must be at least 104. The name is
  // written only after the hex fits.
  if (out_size < name_len + 2 ||
      orvi_p2p_hex_encode(out + name_len + 1, out_size - name_len - 1, digest, digest_len, ':') != 0) {
    P2P_LOGE("calculate cert fingerprint: hex to string\n");
    return -1;
  }
  memcpy(out, name, name_len);
  out[name_len] = ' ';
  return 0;
}

int orvi_p2p_cert_fingerprint(const char* md_name, const char* cert_pem, size_t cert_len, char* out,
                              size_t out_size) {
  if (cert_pem == nullptr || out == nullptr) return -1;
  size_t pem_len = strnlen(cert_pem, cert_len);
  char* pem = new char[pem_len + 1];
  memcpy(pem, cert_pem, pem_len);
  pem[pem_len] = '\0';
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  // Same copy-and-terminate as for the key, so the length passed counts the zero. A non-zero ret
  // also covers a positive count of certificates that failed to parse.
  int ret = mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(pem), pem_len + 1);
  delete[] pem;
  if (ret != 0) {
    mbedtls_x509_crt_free(&crt);
    P2P_LOGE("calculate cert fingerprint: parse crt\n");
    return -1;
  }
  // crt.raw holds the DER encoding of the parsed certificate, so both fingerprint entry points
  // hash the same bytes.
  ret = orvi_p2p_der_fingerprint(md_name, crt.raw.p, crt.raw.len, out, out_size);
  mbedtls_x509_crt_free(&crt);
  return ret;
}
