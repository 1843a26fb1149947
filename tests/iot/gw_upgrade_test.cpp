// The upgrade module's pieces that need no file server: the type table, the
// percentage in 64-bit arithmetic, the file HMAC against Python's hmac, the
// offer's fields and the job's argument checks, the HMAC check of a whole
// download and the progress reports of a download that stalls (TLS servers
// of the test's own on 127.0.0.1). The download with the device's handling
// of the image runs end to end against the twin's file server
// (tests/cloud/test_upgrade.py).
#include "orvi_iot_sdk/gw_upgrade/gw_upgrade.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <atomic>

#include "orvi_base/sys_serv/sys_timer.h"
#include "orvi_iot_sdk/cloud/cloud_ca.h"
#include "orvi_middleware/tls/orvi_tls.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "sdk_test_env.h"
#include "sdk_test_servers.h"
#include "ThreadsNamed.h"
#include "WaitUntil.h"

namespace {

TEST(GwUpgrade, TypeTableBothWays) {
  const int cloud[] = {1, 2, 3, 4, 0};
  for (int local = 0; local < 5; ++local) EXPECT_EQ(cloud[local], tp_chg_get(local)) << local;
  for (int bad : {-1, 5, 9, 255}) EXPECT_EQ(-1, tp_chg_get(bad)) << bad;
  const struct {
    int value, local;
  } reverse[] = {{0, 0}, {9, 1}, {3, 2}, {4, 3}, {1, 4}, {2, -1}, {5, -1}, {10, -1}, {-1, -1}};
  for (const auto& r : reverse) EXPECT_EQ(r.local, tp_chg_local(r.value)) << r.value;
}

TEST(GwUpgrade, PercentInSixtyFourBitsHeldAt98) {
  const struct {
    uint32_t offset, total, percent;
  } cases[] = {
      {0, 1000, 0},
      {500, 999, 50},
      {50000000, 100000000, 49},            // offset x 100 overflows 32 bits
      {4000000000u, 4294967295u, 93},
      {999, 1000, 98},                      // 99 held at 98
      {4294967295u, 4294967295u, 98},
  };
  for (const auto& c : cases) EXPECT_EQ(c.percent, gw_upgrade_percent(c.offset, c.total)) << c.offset;
}

std::string PythonHmac(const std::string& digest_hex, const std::string& key) {
  std::string command = "python3 -c 'import hmac,hashlib,sys; print(hmac.new(sys.argv[2].encode(), "
                        "sys.argv[1].encode(), hashlib.sha256).hexdigest().upper())' " +
                        digest_hex + " " + key;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[128] = "";
  if (fgets(line, sizeof(line), pipe) == nullptr) line[0] = '\0';
  pclose(pipe);
  std::string out = line;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(GwUpgrade, FileHmacMatchesPythonsHmac) {
  const std::string keys[] = {"0123456789abcdef", "k", std::string(100, 'z')};  // long keys are hashed first
  for (const std::string& key : keys) {
    uint8_t digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i * 37 + key.size());
    char hex[65];
    for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    char out[FW_HMAC_LEN + 1];
    gw_upgrade_file_hmac(digest, key.c_str(), out);
    EXPECT_EQ(PythonHmac(hex, key), std::string(out)) << key;
  }
}

TEST(GwUpgrade, OfferFieldsAreCheckedAndHttpsPreferred) {
  const std::string hmac(64, 'A');
  const struct {
    std::string json;
    int need_type, cloud_type, result;
    const char* url;
    uint32_t size;
    uint8_t local;
  } cases[] = {
      {"{\"url\":\"http://f/x\",\"size\":100,\"hmac\":\"" + hmac + "\",\"version\":\"1.2.3\"}", 0, 1, 0, "http://f/x",
       100, 4},
      {"{\"url\":\"http://f/x\",\"httpsUrl\":\"https://f/x?t=1\",\"size\":\"2048\",\"hmac\":\"" + hmac +
           "\",\"version\":\"1.2.3\"}",
       0, 0, 0, "https://f/x?t=1", 2048, 0},
      {"{\"url\":\"u\",\"size\":1,\"hmac\":\"" + hmac + "\",\"version\":\"1\",\"type\":9}", 1, 0, 0, "u", 1, 1},
      {"{\"size\":100,\"hmac\":\"" + hmac + "\",\"version\":\"1.2.3\"}", 0, 0, -803, "", 0, 0},       // no url
      {"{\"url\":\"u\",\"hmac\":\"" + hmac + "\",\"version\":\"1.2.3\"}", 0, 0, -803, "", 0, 0},       // no size
      {"{\"url\":\"u\",\"size\":1,\"version\":\"1.2.3\"}", 0, 0, -803, "", 0, 0},                      // no hmac
      {"{\"url\":\"u\",\"size\":1,\"hmac\":\"" + hmac + "\"}", 0, 0, -803, "", 0, 0},                  // no version
      {"{\"url\":\"u\",\"size\":1,\"hmac\":\"" + hmac + "\",\"version\":\"1\"}", 0, 2, -803, "", 0, 0},  // type 2 unknown
      {"{\"url\":\"u\",\"size\":1,\"hmac\":\"" + hmac + "\",\"version\":\"1\"}", 1, 0, -803, "", 0, 0},  // no "type"
      {"{\"url\":\"u\",\"size\":\"12x\",\"hmac\":\"" + hmac + "\",\"version\":\"1\"}", 0, 0, -803, "", 0, 0},
      {"{\"url\":\"u\",\"size\":0,\"hmac\":\"" + hmac + "\",\"version\":\"1\"}", 0, 0, -803, "", 0, 0},
      {"{\"url\":\"u\",\"size\":1,\"hmac\":\"ABC\",\"version\":\"1\"}", 0, 0, -803, "", 0, 0},
      {"{\"url\":\"u\",\"size\":1,\"hmac\":\"" + hmac + "\",\"version\":\"" + std::string(21, '1') + "\"}", 0, 0,
       -803, "", 0, 0},
  };
  for (const auto& c : cases) {
    cJSON* json = cJSON_Parse(c.json.c_str());
    ASSERT_NE(nullptr, json) << c.json;
    FwInfo fw;
    EXPECT_EQ(c.result, gw_upgrade_parse_offer(json, c.need_type, c.cloud_type, &fw)) << c.json;
    if (c.result == 0) {
      EXPECT_STREQ(c.url, fw.fw_url);
      EXPECT_EQ(c.size, fw.file_size);
      EXPECT_EQ(c.local, fw.tp);
      EXPECT_EQ(hmac, fw.fw_hmac);
    }
    cJSON_Delete(json);
  }
}

int NoData(const FwInfo*, uint32_t, uint32_t, const uint8_t*, uint32_t, void*) { return 0; }
void NoNotify(const FwInfo*, int, void*) {}

TEST(GwUpgrade, JobNeedsItsInformationCallbacksAndAKnownType) {
  FwInfo fw{};
  snprintf(fw.fw_url, sizeof(fw.fw_url), "%s", "https://files.orvi.example/fw.bin");
  fw.file_size = 10;
  EXPECT_EQ(-2, gw_upgrade_func(nullptr, nullptr, NoData, nullptr, NoNotify, 0, 0));
  EXPECT_EQ(-2, gw_upgrade_func(nullptr, &fw, nullptr, nullptr, NoNotify, 0, 0));
  EXPECT_EQ(-2, gw_upgrade_func(nullptr, &fw, NoData, nullptr, nullptr, 0, 0));
  fw.tp = 5;
  EXPECT_EQ(-2, gw_upgrade_func(nullptr, &fw, NoData, nullptr, NoNotify, 0, 0));
  EXPECT_EQ(0, gw_upgrade_running());
}

TEST(GwUpgrade, VersionReportNeedsTheStartedGatewayAndAVersion) {
  gw_cntl_reset_for_test();
  EXPECT_EQ(-1, gw_update_version(0, "1.2.3"));  // the gateway layer is not started
}

// The start of the test firmware servers: TLS (Python's ssl) with a
// certificate of the test's own CA (argv[1], argv[2]), a file of argv[3]
// bytes, a listener on a free loopback port that it prints as "PORT n".
const std::string kTlsFileServerStart = R"(
import socket, ssl, sys
size = int(sys.argv[3])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
print("PORT %d" % listener.getsockname()[1], flush=True)
)";

// A firmware server that sends the header and the first half of the file,
// then holds the connection until a line on its standard input lets it send
// the rest.
const std::string kStallingServer = kTlsFileServerStart + R"(
conn = context.wrap_socket(listener.accept()[0], server_side=True)
conn.recv(4096)
conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nAccept-Ranges: bytes\r\n\r\n" % size)
conn.sendall(b"f" * (size // 2))
sys.stdin.readline()
conn.sendall(b"f" * (size - size // 2))
# Closed only once the client has read it all and closed its end: an earlier
# close would reset the connection under the last bytes.
try:
    conn.recv(1)
except OSError:
    pass
conn.close()
)";

std::atomic<uint32_t> g_received{0};
std::atomic<int> g_notified{0};
int CountData(const FwInfo*, uint32_t, uint32_t, const uint8_t*, uint32_t len, void*) {
  g_received += len;
  return 0;
}
void CountNotify(const FwInfo*, int, void*) { g_notified = 1; }

// With the progress flag set, the percentage goes out every 2 s while the
// download runs, also while the server hands over nothing.
TEST(GwUpgrade, AStalledDownloadStillReportsItsProgress) {
  sdktest::EnsureBase();
  system_timer_init();  // once per process; a second call only says so
  // The job leaves the gateway's extended state at 2 when it ends.
  uint8_t saved_ext = get_gw_ext_stat();
  sdktest::TempDir dir{"sdkstall"};
  sdktest::TestPki pki{dir.path};
  ASSERT_TRUE(sdktest::MakeTrustedLocalhost(pki, "files"));
  const uint32_t size = 64 * 1024;
  sdktest::ChildProcess server;
  ASSERT_TRUE(server.Start({"/usr/bin/python3", "-c", kStallingServer, pki.Path("files.pem"), pki.Path("files.key"),
                            std::to_string(size)},
                           dir.path + "server.log", true, true));
  ASSERT_TRUE(server.WaitOutput("\n", ScaledTestMs(10000)));
  int port = 0;
  ASSERT_EQ(1, sscanf(server.output().c_str(), "PORT %d", &port));

  FwInfo fw{};
  snprintf(fw.fw_url, sizeof(fw.fw_url), "https://localhost:%d/fw.bin", port);
  snprintf(fw.sw_ver, sizeof(fw.sw_ver), "%s", "1.0.1");
  fw.file_size = size;
  g_received = 0;
  g_notified = 0;
  ASSERT_EQ(0, gw_upgrade_func(nullptr, &fw, CountData, nullptr, CountNotify, 1, 4096));
  bool half = WaitUntil([] { return g_received.load() >= size / 2; }, 10000);
  EXPECT_TRUE(half);
  if (half) {
    // Half the file is in; the server now holds back the rest.
    sdktest::ClearLog();
    EXPECT_TRUE(sdktest::WaitForLog("mqtt report download percent:", ScaledTestMs(6000)));
    EXPECT_EQ(size / 2, g_received.load());
  }
  server.WriteInput("go\n");
  ASSERT_TRUE(WaitUntil([] { return g_notified.load() == 1; }, 30000));
  EXPECT_EQ(size, g_received.load());
  ASSERT_TRUE(WaitUntil([] { return gw_upgrade_running() == 0; }, 5000));
  // The job's thread ends with it.
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("gw_upgrade") == 0; }, 5000));
  cloud_ca_clear();
  set_gw_ext_stat(saved_ext);
}

// A firmware server that answers every request with the whole file, byte i
// being i x 7 modulo 256.
const std::string kFileServer = kTlsFileServerStart + R"(
data = bytes(i * 7 % 256 for i in range(size))
while True:
    try:
        conn = context.wrap_socket(listener.accept()[0], server_side=True)
        conn.recv(4096)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size + data)
        conn.recv(1)
        conn.close()
    except OSError:
        pass
)";

std::atomic<int> g_result{1};
void KeepResult(const FwInfo*, int result, void*) { g_result = result; }

// The downloaded file's HMAC must equal the offered one in all 64 characters,
// case included: the SDK writes it in upper case, as the cloud does. Any
// other offer fails the download with -1, which the device takes as "remove
// the image, run nothing".
TEST(GwUpgrade, TheFileIsTakenOnlyWhenAllOfItsHmacMatches) {
  sdktest::EnsureBase();
  uint8_t saved_ext = get_gw_ext_stat();
  GwCntl* gw = get_gw_cntl();
  const std::string saved_key = gw->gw_ai.key;
  snprintf(gw->gw_ai.key, sizeof(gw->gw_ai.key), "%s", "fw-secret-key-16");
  sdktest::TempDir dir{"sdkfwhmac"};
  sdktest::TestPki pki{dir.path};
  ASSERT_TRUE(sdktest::MakeTrustedLocalhost(pki, "files"));
  const uint32_t size = 5000;
  sdktest::ChildProcess server;
  ASSERT_TRUE(server.Start(
      {"/usr/bin/python3", "-c", kFileServer, pki.Path("files.pem"), pki.Path("files.key"), std::to_string(size)},
      dir.path + "server.log", false, true));
  ASSERT_TRUE(server.WaitOutput("\n", ScaledTestMs(10000)));
  int port = 0;
  ASSERT_EQ(1, sscanf(server.output().c_str(), "PORT %d", &port));

  std::vector<uint8_t> file(size);
  for (uint32_t i = 0; i < size; ++i) file[i] = static_cast<uint8_t>(i * 7 % 256);
  uint8_t digest[32];
  mbedtls_sha256_ret(file.data(), file.size(), digest, 0);
  char right[FW_HMAC_LEN + 1];
  gw_upgrade_file_hmac(digest, gw->gw_ai.key, right);
  auto changed_at = [&](size_t pos) {
    std::string hmac = right;
    hmac[pos] = hmac[pos] == '0' ? '1' : '0';
    return hmac;
  };
  std::string lower = right;
  for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  ASSERT_NE(lower, right);  // it has letters

  const struct {
    const char* what;
    std::string offered;
    int result;
  } cases[] = {
      {"the same", right, 0},
      {"last character", changed_at(63), FW_ERR_HMAC},
      {"first character", changed_at(0), FW_ERR_HMAC},
      {"33rd character", changed_at(32), FW_ERR_HMAC},
      {"32nd character", changed_at(31), FW_ERR_HMAC},
      {"lower case", lower, FW_ERR_HMAC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FwInfo fw{};
    snprintf(fw.fw_url, sizeof(fw.fw_url), "https://localhost:%d/fw.bin", port);
    snprintf(fw.sw_ver, sizeof(fw.sw_ver), "%s", "1.0.2");
    snprintf(fw.fw_hmac, sizeof(fw.fw_hmac), "%s", c.offered.c_str());
    fw.file_size = size;
    g_result = 1;
    sdktest::ClearLog();
    ASSERT_EQ(0, gw_upgrade_func(nullptr, &fw, NoData, nullptr, KeepResult, 0, 0));
    ASSERT_TRUE(WaitUntil([] { return gw_upgrade_running() == 0; }, 20000));
    EXPECT_EQ(c.result, g_result.load());
    EXPECT_TRUE(sdktest::LogHas(c.result == 0 ? "file hmac check success." : "file hmac check fail."));
  }
  snprintf(gw->gw_ai.key, sizeof(gw->gw_ai.key), "%s", saved_key.c_str());
  cloud_ca_clear();
  set_gw_ext_stat(saved_ext);
}

}  // namespace
