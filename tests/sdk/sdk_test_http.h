// The response callback the HTTP client tests hand to the SDK: it records what
// the client parsed and reads the whole body in pieces of a chosen size.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvi_middleware/http/http_inf.h"

namespace sdktest {

// What the response callback saw; passed as the callback's argument.
struct HttpGot {
  explicit HttpGot(uint32_t read_size) : read_size(read_size) {}

  int status = 0;
  int chunked = 0;
  uint32_t content_len = 0;
  std::string body;
  int read_result = 0;   // the last read: 0 at the body's end, or the error
  uint32_t read_size;
};

inline int CollectHttp(HttpInfResp* resp, void*, HttpSession* session, HttpReadFn read) {
  auto* got = static_cast<HttpGot*>(resp->arg);
  got->status = resp->status;
  got->chunked = resp->chunked;
  got->content_len = resp->content_len;
  EXPECT_EQ(resp->session, session);
  EXPECT_EQ(resp->read, read);
  std::vector<uint8_t> buf(got->read_size);
  int n;
  while ((n = http_inf_read_content(resp, buf.data(), got->read_size)) > 0) {
    got->body.append(reinterpret_cast<char*>(buf.data()), n);
  }
  got->read_result = n;
  return n < 0 ? n : 0;
}

}  // namespace sdktest
