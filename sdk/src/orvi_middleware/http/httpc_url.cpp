// URL parsing of the HTTP client: scheme, host, port and resource.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "orvi_base/log/uni_log.h"
#include "orvi_middleware/http/httpc_internal.h"

size_t http_parsed_url_size(const char* url) {
  return sizeof(HttpParsedUrl) + (url != nullptr ? strlen(url) : 0) + 2;
}

int http_parse_URL(const char* url, HttpParsedUrl* parsed, size_t size) {
  if (url == nullptr || parsed == nullptr) {
    PR_ERR("Cannot parse URL");
    PR_ERR("NULL pointer(s) received as argument.");
    return -ENOENT;
  }
  if (size < http_parsed_url_size(url)) {
    PR_ERR("Cannot parse URL");
    PR_ERR("Temporary buffer size is less than required");
    return -ENOENT;
  }
  memset(parsed, 0, sizeof(*parsed));
  const char* sep = strstr(url, "://");
  // The scheme needs at least one character and room for its terminator in parsed->scheme, which
  // memset cleared.
  if (sep == nullptr || sep == url || static_cast<size_t>(sep - url) >= sizeof(parsed->scheme)) {
    PR_ERR("No scheme in given URL");
    return -ENOENT;
  }
  memcpy(parsed->scheme, url, static_cast<size_t>(sep - url));

  const char* host = sep + 3;
  size_t host_len = strcspn(host, ":/");
  if (host_len == 0) {
    PR_ERR("No host in given URL");
    return -ENOENT;
  }
  const char* rest = host + host_len;
  unsigned long port = 80;
  if (*rest == ':') {
    const char* digits = rest + 1;
    size_t n = strspn(digits, "0123456789");
    // The port takes up to five digits, followed by '/' or the end, with a value from 1 to 65535.
    // ":8443/" passes; ":0/" and ":70000/" fail.
    if (n == 0 || n > 5 || (digits[n] != '/' && digits[n] != '\0')) {
      PR_ERR("Port number parsing failed: %s", digits);
      return -ENOENT;
    }
    port = strtoul(digits, nullptr, 10);
    if (port == 0 || port > 65535) {
      PR_ERR("Port number parsing failed: %s", digits);
      return -ENOENT;
    }
    rest = digits + n;
  }
  if (*rest != '/') {
    PR_ERR("No resource specified in given URL");
    return -ENOENT;
  }

  char* text = reinterpret_cast<char*>(parsed + 1);
  memcpy(text, host, host_len);
  text[host_len] = '\0';
  parsed->host = text;
  parsed->resource = text + host_len + 1;
  strcpy(parsed->resource, rest);
  parsed->port = static_cast<uint16_t>(port);
  if (strcmp(parsed->scheme, "https") == 0 && parsed->port == 80) {
    PR_DEBUG("Force enable TLS flag");
    parsed->port = 443;
  }
  return 0;
}
