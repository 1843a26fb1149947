// Digest and encoding pieces of the signed storage requests and addresses.
#include "orvi_iot_sdk/cloud_storage/cloud_sign.h"

#include <mbedtls/sha256.h>

// Each byte becomes two lower-case hex digits, high nibble first, so 0x3A gives "3a". The result
// is twice len characters long, and empty when len is 0.
std::string cloud_sign_hex(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// mbedtls writes the raw digest into the 32-byte buffer. Only mbedtls_md_get_size bytes are
// returned, so SHA-1 yields 20 binary bytes and SHA-256 yields 32; the result is not text.
std::string cloud_sign_hmac(mbedtls_md_type_t type, const std::string& key, const std::string& text) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(type);
  uint8_t out[32];
  mbedtls_md_hmac(info, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                  reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
  return std::string(reinterpret_cast<char*>(out), mbedtls_md_get_size(info));
}

std::string cloud_sign_sha256_hex(const std::string& text) {
  uint8_t out[32];
  // The final 0 selects SHA-256 rather than SHA-224. The 32-byte digest comes back as 64 hex
  // characters.
  mbedtls_sha256_ret(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out, 0);
  return cloud_sign_hex(out, sizeof(out));
}

// text must be NUL-terminated. "A/b c" gives "A/b%20c" with keep_slash and "A%2Fb%20c" without it.
// Bytes from 0x80 up are encoded one by one, so a two-byte UTF-8 character becomes six characters.
std::string cloud_uri_encode(const char* text, bool keep_slash) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string cloud_sign_aws4_s3(const std::string& secret, const std::string& day, const std::string& region,
                               const std::string& string_to_sign) {
  // Each HMAC is keyed with the previous raw 32-byte result. The order day, region, "s3",
  // "aws4_request" is part of the derivation, and any other order gives a different key.
  std::string k = cloud_sign_hmac(MBEDTLS_MD_SHA256, "AWS4" + secret, day);
  k = cloud_sign_hmac(MBEDTLS_MD_SHA256, k, region);
  k = cloud_sign_hmac(MBEDTLS_MD_SHA256, k, "s3");
  k = cloud_sign_hmac(MBEDTLS_MD_SHA256, k, "aws4_request");
  std::string sig = cloud_sign_hmac(MBEDTLS_MD_SHA256, k, string_to_sign);
  // The raw 32-byte signature is returned as 64 lower-case hex characters.
  return cloud_sign_hex(reinterpret_cast<const uint8_t*>(sig.data()), sig.size());
}
