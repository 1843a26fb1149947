// The URL builder of the request layer.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_middleware/http/http_inf.h"

namespace {
// Used when create_http_url_h is given size 0.
const uint32_t kDefaultUrlSize = 1024;
}

HttpUrl* create_http_url_h(uint32_t size, uint32_t param_cnt) {
  // The size counts the terminating NUL, so 1024 bytes hold at most 1023 characters.
  if (size == 0) size = kDefaultUrlSize;
  auto* url = static_cast<HttpUrl*>(Malloc(sizeof(HttpUrl)));
  if (url == nullptr) return nullptr;
  url->url = static_cast<char*>(Malloc(size));
  // Frees the record when the text buffer cannot be had, so nothing is left allocated.
  if (url->url == nullptr) {
    Free(url);
    return nullptr;
  }
  url->url[0] = '\0';
  url->size = size;
  url->pos = 0;
  url->param_cnt = param_cnt;
  url->param_num = 0;
  return url;
}

void del_http_url_h(HttpUrl* url) {
  if (url == nullptr) return;
  Free(url->url);
  Free(url);
}

int http_url_set_head(HttpUrl* url, const char* head) {
  if (url == nullptr || head == nullptr) return -ENOENT;
  size_t len = strlen(head);
  // The head must leave room for the NUL: with size 1024, a 1024-character head is refused.
  if (len >= url->size) return -ENOBUFS;
  memcpy(url->url, head, len + 1);
  url->pos = static_cast<uint32_t>(len);
  // Setting a head drops earlier parameters, so the next one starts with '?'.
  url->param_num = 0;
  return 0;
}

int http_url_add_param(HttpUrl* url, const char* name, const char* value) {
  if (url == nullptr || name == nullptr || value == nullptr) return -ENOENT;
  char sep = url->param_num == 0 ? '?' : '&';
  int n = snprintf(url->url + url->pos, url->size - url->pos, "%c%s=%s", sep, name, value);
  // snprintf reports the full length it wanted. With pos 1000 and size 1024, a 30-character
  // "&name=value" gives n 30, which is at least 24, so it is refused.
  if (n < 0 || static_cast<uint32_t>(n) >= url->size - url->pos) {
    // Cuts the partly written parameter off, leaving the URL as it was before the call.
    url->url[url->pos] = '\0';
    return -ENOBUFS;
  }
  url->pos += static_cast<uint32_t>(n);
  url->param_num++;
  return 0;
}
