// The CA the TLS layer trusts: a setting whose default is the built-in root.
// A file "orvi_ca.pem" in the SDK's storage path replaces it; it is read
// once, when the SDK starts.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_middleware/tls/orvi_tls_internal.h"

namespace {

// ISRG Root X1: the root the cloud endpoints' certificates chain to.
const char kBuiltinCa[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIFazCCA1OgAwIBAgIRAIIQz7DSQONZRGPgu2OCiwAwDQYJKoZIhvcNAQELBQAw\n"
    "TzELMAkGA1UEBhMCVVMxKTAnBgNVBAoTIEludGVybmV0IFNlY3VyaXR5IFJlc2Vh\n"
    "cmNoIEdyb3VwMRUwEwYDVQQDEwxJU1JHIFJvb3QgWDEwHhcNMTUwNjA0MTEwNDM4\n"
    "WhcNMzUwNjA0MTEwNDM4WjBPMQswCQYDVQQGEwJVUzEpMCcGA1UEChMgSW50ZXJu\n"
    "ZXQgU2VjdXJpdHkgUmVzZWFyY2ggR3JvdXAxFTATBgNVBAMTDElTUkcgUm9vdCBY\n"
    "MTCCAiIwDQYJKoZIhvcNAQEBBQADggIPADCCAgoCggIBAK3oJHP0FDfzm54rVygc\n"
    "h77ct984kIxuPOZXoHj3dcKi/vVqbvYATyjb3miGbESTtrFj/RQSa78f0uoxmyF+\n"
    "0TM8ukj13Xnfs7j/EvEhmkvBioZxaUpmZmyPfjxwv60pIgbz5MDmgK7iS4+3mX6U\n"
    "A5/TR5d8mUgjU+g4rk8Kb4Mu0UlXjIB0ttov0DiNewNwIRt18jA8+o+u3dpjq+sW\n"
    "T8KOEUt+zwvo/7V3LvSye0rgTBIlDHCNAymg4VMk7BPZ7hm/ELNKjD+Jo2FR3qyH\n"
    "B5T0Y3HsLuJvW5iB4YlcNHlsdu87kGJ55tukmi8mxdAQ4Q7e2RCOFvu396j3x+UC\n"
    "B5iPNgiV5+I3lg02dZ77DnKxHZu8A/lJBdiB3QW0KtZB6awBdpUKD9jf1b0SHzUv\n"
    "KBds0pjBqAlkd25HN7rOrFleaJ1/ctaJxQZBKT5ZPt0m9STJEadao0xAH0ahmbWn\n"
    "OlFuhjuefXKnEgV4We0+UXgVCwOPjdAvBbI+e0ocS3MFEvzG6uBQE3xDk3SzynTn\n"
    "jh8BCNAw1FtxNrQHusEwMFxIt4I7mKZ9YIqioymCzLq9gwQbooMDQaHWBfEbwrbw\n"
    "qHyGO0aoSCqI3Haadr8faqU9GY/rOPNk3sgrDQoo//fb4hVC1CLQJ13hef4Y53CI\n"
    "rU7m2Ys6xt0nUW7/vGT1M0NPAgMBAAGjQjBAMA4GA1UdDwEB/wQEAwIBBjAPBgNV\n"
    "HRMBAf8EBTADAQH/MB0GA1UdDgQWBBR5tFnme7bl5AFzgAiIyBpY9umbbjANBgkq\n"
    "hkiG9w0BAQsFAAOCAgEAVR9YqbyyqFDQDLHYGmkgJykIrGF1XIpu+ILlaS/V9lZL\n"
    "ubhzEFnTIZd+50xx+7LSYK05qAvqFyFWhfFQDlnrzuBZ6brJFe+GnY+EgPbk6ZGQ\n"
    "3BebYhtF8GaV0nxvwuo77x/Py9auJ/GpsMiu/X1+mvoiBOv/2X/qkSsisRcOj/KK\n"
    "NFtY2PwByVS5uCbMiogziUwthDyC3+6WVwW6LLv3xLfHTjuCvjHIInNzktHCgKQ5\n"
    "ORAzI4JMPJ+GslWYHb4phowim57iaztXOoJwTdwJx4nLCgdNbOhdjsnvzqvHu7Ur\n"
    "TkXWStAmzOVyyghqpZXjFaH3pO3JLF+l+/+sKAIuvtd7u+Nxe5AW0wdeRlN8NwdC\n"
    "jNPElpzVmbUq4JUagEiuTDkHzsxHpFKVK7q4+63SM1N95R1NbdWhscdCb+ZAJzVc\n"
    "oyi3B43njTOQ5yOf+1CceWxG1bQVs5ZufpsMljq4Ui0/1lvh+wjChP4kqKOJ2qxq\n"
    "4RgqsahDYVvTH9w7jXbyLeiNdd8XM2w9U/t7y0Ff/9yi0GE44Za4rF2LN9d11TPA\n"
    "mRGunUHBcnWEvgJBQl9nJEiU0Zsnvgc/ubhPgXRR4Xq37Z0j4r7g1SgEEzwxA57d\n"
    "emyPxgcYxn/eR44/KJ4EBs+lVDR3veyJm+kXQ99b21/+jh5Xos1AnX5iItreGCc=\n"
    "-----END CERTIFICATE-----\n";

// A CA file larger than this is not a CA.
const long kCaFileMax = 64 * 1024;

// Guards g_ca_text and g_ca_len between a reload and a parse in progress.
std::mutex g_ca_lock;
char* g_ca_text = nullptr;   // Malloc'd setting, or null for the built-in CA
// Byte count of g_ca_text, without its terminating zero.
size_t g_ca_len = 0;

}  // namespace

const char* orvi_tls_builtin_ca(void) { return kBuiltinCa; }

// A missing file is not an error: stat fails, text stays null, and the swap below falls back to
// the built-in CA with result 0. Files that exist but are empty, larger than 65536 bytes,
// unopenable or short-read give -1 and also leave the built-in CA in place.
int orvi_tls_load_ca_setting(const char* storage_path) {
  if (storage_path == nullptr) return -1;
  std::string path = std::string(storage_path) + ORVI_TLS_CA_FILE;
  struct stat st;
  char* text = nullptr;
  size_t text_len = 0;
  int ret = 0;
  if (stat(path.c_str(), &st) == 0) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr || st.st_size <= 0 || st.st_size > kCaFileMax) {
      PR_ERR("ca setting %s unreadable, size %ld", path.c_str(), static_cast<long>(st.st_size));
      ret = -1;
    } else {
      // One extra byte holds the terminating zero that the PEM parse in tls_parse_setting_ca
      // counts in its length.
      text = static_cast<char*>(Malloc(static_cast<size_t>(st.st_size) + 1));
      size_t got = text != nullptr ? fread(text, 1, static_cast<size_t>(st.st_size), f) : 0;
      if (text == nullptr || got != static_cast<size_t>(st.st_size)) {
        PR_ERR("ca setting %s read fails", path.c_str());
        Free(text);
        text = nullptr;
        ret = -1;
      } else {
        text[got] = '\0';
        text_len = got;
        PR_NOTICE("ca setting from %s", path.c_str());
      }
    }
    if (f != nullptr) fclose(f);
  }
  // The new text is swapped in under the lock, and the previous setting is freed only after any
  // parse holding the lock has finished.
  std::lock_guard<std::mutex> lock(g_ca_lock);
  Free(g_ca_text);
  g_ca_text = text;
  g_ca_len = text_len;
  return ret;
}

// The lock is held for the whole parse, so a concurrent reload cannot free the text while mbedtls
// reads it.
int tls_parse_setting_ca(mbedtls_x509_crt* chain) {
  std::lock_guard<std::mutex> lock(g_ca_lock);
  const char* text = g_ca_text != nullptr ? g_ca_text : kBuiltinCa;
  size_t len = g_ca_text != nullptr ? g_ca_len : sizeof(kBuiltinCa) - 1;
  // PEM text is parsed with its terminating zero, DER without.
  bool pem = memmem(text, len, "-----BEGIN", 10) != nullptr;
  // The length 10 is that of "-----BEGIN". mbedtls takes PEM only when the buffer length includes
  // the zero: the built-in CA passes sizeof(kBuiltinCa), and a loaded file passes g_ca_len + 1,
  // covering the byte that the loader appended.
  return mbedtls_x509_crt_parse(chain, reinterpret_cast<const unsigned char*>(text), pem ? len + 1 : len);
}
