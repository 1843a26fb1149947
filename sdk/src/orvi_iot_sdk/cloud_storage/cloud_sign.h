// Digest and encoding pieces shared by the signed object-storage requests and
// the signed download addresses: lower-case hex, HMAC, SHA-256 and RFC 3986
// percent-encoding.
#pragma once

#include <mbedtls/md.h>

#include <cstddef>
#include <cstdint>
#include <string>

std::string cloud_sign_hex(const uint8_t* data, size_t len);
// The raw HMAC of text under key (SHA-1 or SHA-256).
std::string cloud_sign_hmac(mbedtls_md_type_t type, const std::string& key, const std::string& text);
std::string cloud_sign_sha256_hex(const std::string& text);
// Letters, digits and "-._~" stay (and "/" when keep_slash); every other byte
// becomes "%" and two upper-case hex digits (a space "%20").
std::string cloud_uri_encode(const char* text, bool keep_slash);
// The SigV4 signature (lower-case hex) of string_to_sign for the service "s3":
// the signing key is the HMAC-SHA256 chain from "AWS4" + secret over the day
// ("YYYYMMDD"), the region, "s3" and "aws4_request".
std::string cloud_sign_aws4_s3(const std::string& secret, const std::string& day, const std::string& region,
                               const std::string& string_to_sign);
