// DTLS-SRTP against openssl s_server (DTLS 1.2, SRTP_AES128_CM_SHA1_80,
// keying material exporter): the device is the DTLS client; records travel
// over a UDP socket standing in for the session's path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "ProgramRunner.h"
#include "test_peers.h"
#include "TestRoot.h"
#include "rtc/orvi_p2p_dtls.h"
#include "rtc/orvi_p2p_session.h"
#include "rtc/orvi_p2p_srtp.h"
#include "util/orvi_p2p_misc.h"

namespace {

struct Path {
  int fd = -1;
  struct sockaddr_in server = {};
  uint64_t lose_until_ms = 0;  // everything our side sends before is lost
};

int SendOverPath(void* user, const uint8_t* data, size_t len) {
  auto* path = static_cast<Path*>(user);
  if (orvi_p2p_time_ms() < path->lose_until_ms) return 0;
  sendto(path->fd, data, len, 0, reinterpret_cast<struct sockaddr*>(&path->server), sizeof(path->server));
  return 0;  // a datagram lost before the server listens is sent again
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

struct ServerRun {
  uint8_t keying[RTC_DTLS_KEYING_LEN] = {0};
  int result = -1;
  uint64_t took_ms = 0;
  int close_reason = 0;
  std::string ours;    // our keying material, upper-case hex
  std::string output;  // openssl's
};

// Runs one handshake against a fresh s_server holding server_id; the SDP
// fingerprint given to our side is sdp_fingerprint. What our side sends in
// its first lose_ms is lost.
ServerRun Handshake(const DtlsIdentity& server_id, const std::string& sdp_fingerprint, int port,
                    uint64_t lose_ms = 0) {
  ServerRun run;
  TestRoot root;
  OpensslServer server;
  if (!StartDtlsServer(&server, &root, server_id, port))
    return run;
  DtlsIdentity ours;
  EXPECT_EQ(ctx_make_identity(&ours), 0);
  Path path;
  path.fd = socket(AF_INET, SOCK_DGRAM, 0);
  path.server.sin_family = AF_INET;
  path.server.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &path.server.sin_addr);
  static RtcDtls dtls;
  EXPECT_EQ(rtc_dtls_setup(&dtls, &ours, 1, sdp_fingerprint.c_str(), SendOverPath, &path), 0);
  uint64_t start = orvi_p2p_time_ms();
  path.lose_until_ms = start + lose_ms;
  int step = 2;
  while (step == 2 && !orvi_p2p_time_expired(start, 30000)) {
    step = rtc_dtls_step(&dtls);
    if (step != 2) break;
    struct pollfd p = {path.fd, POLLIN, 0};
    if (poll(&p, 1, 50) == 1) {
      uint8_t buf[2048];
      ssize_t got = recv(path.fd, buf, sizeof(buf), 0);
      if (got > 0) rtc_dtls_feed(&dtls, buf, static_cast<size_t>(got));
    }
  }
  run.result = step;
  run.took_ms = orvi_p2p_time_ms() - start;
  run.close_reason = dtls.close_reason;
  if (step == 0) {
    char hex[RTC_DTLS_KEYING_LEN * 2 + 1];
    orvi_p2p_hex_encode(hex, sizeof(hex), dtls.keying, RTC_DTLS_KEYING_LEN, 0);
    run.ours = Upper(hex);
    memcpy(run.keying, dtls.keying, sizeof(run.keying));
    mbedtls_ssl_close_notify(&dtls.ssl);
  }
  rtc_dtls_free(&dtls);
  close(path.fd);
  // s_server prints the exported keying material once its side is done.
  if (step == 0) server.WaitFor("Keying material: ", 10000);
  run.output = server.Finish();
  return run;
}

DtlsIdentity ServerIdentity() {
  DtlsIdentity id;
  EXPECT_EQ(ctx_make_identity(&id), 0);
  return id;
}

TEST(P2pDtls, KeyingMaterialEqualsOpenssls) {
  DtlsIdentity server = ServerIdentity();
  // Real peers write the fingerprint in upper-case hex.
  std::string sdp = "SHA-256 " + Upper(std::string(server.fingerprint + 8));
  ServerRun run = Handshake(server, sdp, 4450);
  ASSERT_EQ(run.result, 0) << run.output;
  size_t at = run.output.find("Keying material: ");
  ASSERT_NE(at, std::string::npos) << run.output;
  std::string theirs = Upper(run.output.substr(at + 17, RTC_DTLS_KEYING_LEN * 2));
  EXPECT_EQ(run.ours, theirs) << run.output;

  // A packet protected with our keys is read with libsrtp2 and openssl's.
  uint8_t openssl_keying[RTC_DTLS_KEYING_LEN];
  for (int i = 0; i < RTC_DTLS_KEYING_LEN; ++i)
    openssl_keying[i] = static_cast<uint8_t>(std::stoi(theirs.substr(static_cast<size_t>(2 * i), 2), nullptr, 16));
  ASSERT_EQ(rtc_srtp_global_init(), 0);
  uint32_t ssrc = 0x01020304;
  RtcSrtp device, app;
  ASSERT_EQ(rtc_srtp_create(&device, run.keying, 0, &ssrc, 1), 0);
  ASSERT_EQ(rtc_srtp_create(&app, openssl_keying, 1, &ssrc, 1), 0);
  uint8_t packet[128] = {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 9, 0x01, 0x02, 0x03, 0x04};
  for (int i = 12; i < 60; ++i) packet[i] = static_cast<uint8_t>(i);
  uint8_t plain[60];
  memcpy(plain, packet, sizeof(plain));
  int n = rtc_srtp_protect(&device, packet, 60, sizeof(packet));
  ASSERT_GT(n, 60);
  EXPECT_EQ(rtc_srtp_unprotect(&app, packet, n), 60);
  EXPECT_EQ(memcmp(packet, plain, 60), 0);
  rtc_srtp_free(&device);
  rtc_srtp_free(&app);
  rtc_srtp_global_deinit();
}

// Flights lost for 7.5 s: tries at 0, 1, 3, 5 and 7 s are lost, the one at
// 9 s gets through, well inside the session's 15 s. Doubling without a cap
// (0, 1, 3, 7, then 15 s) would run past it.
TEST(P2pDtls, LostFlightsAreSentAgainWithinTheSessionsTimeOut) {
  DtlsIdentity server = ServerIdentity();
  std::string sdp = "SHA-256 " + Upper(std::string(server.fingerprint + 8));
  ServerRun run = Handshake(server, sdp, 4453, 7500);
  ASSERT_EQ(run.result, 0) << run.output;
  EXPECT_LT(run.took_ms, static_cast<uint64_t>(RTC_DTLS_TIMEOUT_MS)) << run.output;
}

TEST(P2pDtls, ACertificateUnlikeTheSdpsEndsWithReasonNine) {
  DtlsIdentity server = ServerIdentity();
  DtlsIdentity other = ServerIdentity();
  ServerRun run = Handshake(server, other.fingerprint, 4451);
  EXPECT_EQ(run.result, 1) << run.output;
  EXPECT_EQ(run.close_reason, 9);
  EXPECT_TRUE(run.ours.empty());
  ServerRun garbled = Handshake(server, "sha-256", 4452);
  EXPECT_EQ(garbled.result, 1);
  EXPECT_EQ(garbled.close_reason, 9);
}

}  // namespace
