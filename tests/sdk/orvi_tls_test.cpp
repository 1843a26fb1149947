// The TLS layer against openssl s_server on 127.0.0.1 with a PKI made by the
// test (each offered suite, wrong CA, wrong host, expired certificate, the
// CA setting and the per-host cloud CA), an mbedtls server for the
// pre-shared-key suite, and a listener that never speaks.
#include "orvi_middleware/tls/orvi_tls.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md5.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/network/uni_network.h"
#include "orvi_iot_sdk/cloud/cloud_ca.h"
#include "orvi_middleware/tls/orvi_tls_internal.h"
#include "sdk_test_env.h"
#include "sdk_test_servers.h"

namespace {

using sdktest::ChildProcess;
using sdktest::TempDir;
using sdktest::TestPki;

// The caller's side of a session after the handshake: blocking socket I/O with
// a 5 s wait, optionally cutting every send to `split` bytes and answering
// every other send with WANT_WRITE.
struct NetCtx {
  int fd = -1;
  // Zero leaves every send whole; otherwise each send passes at most this many bytes, so mbedtls
  // has to call again for the rest of its buffer.
  size_t split = 0;
  // While set, every other send is refused with WANT_WRITE. `sends` counts only the calls made
  // while this is on.
  bool stutter = false;
  int sends = 0;
};

int NetSend(void* ctx, const unsigned char* buf, size_t len) {
  auto* net = static_cast<NetCtx*>(ctx);
  // `&&` skips the increment when stutter is off. When it is on, the 1st, 3rd, 5th and later odd
  // calls return WANT_WRITE before the socket is touched, and the call after each of them goes
  // through.
  if (net->stutter && (net->sends++ % 2) == 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
  // Example: with split 1000, a 1400-byte record goes out as 1000 bytes. mbedtls then sends the
  // remaining 400 on a later call.
  if (net->split != 0 && len > net->split) len = net->split;
  int n = unw_send(net->fd, buf, len);
  // A negative result from unw_send becomes the mbedtls send error, so the TLS layer sees a
  // failure code it knows.
  return n >= 0 ? n : MBEDTLS_ERR_NET_SEND_FAILED;
}

int NetRecv(void* ctx, unsigned char* buf, size_t len) {
  auto* net = static_cast<NetCtx*>(ctx);
  pollfd pfd{net->fd, POLLIN, 0};
  // The wait is up to 5000 ms. A timeout (0) and a poll error (negative) both give
  // MBEDTLS_ERR_SSL_TIMEOUT, so a silent peer cannot block the read forever.
  if (poll(&pfd, 1, 5000) <= 0) return MBEDTLS_ERR_SSL_TIMEOUT;
  int n = unw_recv(net->fd, buf, len);
  return n >= 0 ? n : MBEDTLS_ERR_NET_RECV_FAILED;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    // CAs stored per host by an earlier case would otherwise trust certificates that this case
    // expects to be refused.
    cloud_ca_clear();
    ASSERT_FALSE(dir_.path.empty());
    // No setting file yet: the built-in CA, whatever setting a case before
    // left loaded.
    ASSERT_EQ(0, orvi_tls_load_ca_setting(dir_.path.c_str()));
  }
  void TearDown() override {
    // The session is ended while its socket is still open, and only then is the descriptor closed.
    if (session_ != nullptr) orvi_tls_disconnect(session_);
    if (net_.fd >= 0) close(net_.fd);
  }

  // The CA setting of the SDK: the given file as "orvi_ca.pem" in a storage path.
  void TrustCa(const std::string& ca_file) {
    // The file is written under the fixed setting name, and the setting is loaded again so that
    // the next connect uses it.
    sdktest::WriteText(dir_.path + ORVI_TLS_CA_FILE, pki_.Read(ca_file));
    ASSERT_EQ(0, orvi_tls_load_ca_setting(dir_.path.c_str()));
  }

  // openssl s_server with the certificate and, if given, one cipher.
  void StartServer(const std::string& cert, const std::string& cipher) {
    // Each start takes a new port, because the previous server on the old one has just been
    // stopped.
    port_ = sdktest::FreePort();
    std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert", pki_.Path(cert + ".pem"), "-key", pki_.Path(cert + ".key")};
    // An empty cipher adds no -cipher option and leaves the choice to openssl.
    if (!cipher.empty()) {
      args.push_back("-cipher");
      args.push_back(cipher);
    }
    server_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(server_->Start(args, dir_.path + "s_server.log", true, true));
    // Waiting for "ACCEPT" keeps the client from connecting before s_server listens.
    ASSERT_TRUE(server_->WaitOutput("ACCEPT"));
  }

  // Any earlier session and socket are dropped first. A fresh NetCtx clears split, stutter and the
  // send count, so the handshake always runs on plain blocking I/O. The result is
  // orvi_tls_connect's return code, 0 on success.
  int Connect(int check_host = 1, const char* host = "localhost", uint32_t timeout_s = 5) {
    if (session_ != nullptr) orvi_tls_disconnect(session_);
    session_ = nullptr;
    if (net_.fd >= 0) close(net_.fd);
    net_ = NetCtx{};
    net_.fd = sdktest::ConnectTcp(port_);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    EXPECT_GE(net_.fd, 0);
    // The handshake runs through NetSend and NetRecv on net_, so settings changed on net_
    // afterwards affect later reads and writes.
    return orvi_tls_connect(&session_, host, port_, check_host, &net_, NetSend, NetRecv, net_.fd, timeout_s);
  }

  std::string ReadSome() {
    uint8_t buf[256];
    int n = orvi_tls_read(session_, buf, sizeof(buf));
    // A failed read comes back as "#" plus its code, for example "#-1", so a mismatch shows the
    // error in the test output.
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), n) : "#" + std::to_string(n);
  }

  TempDir dir_{"sdktls"};
  // pki_ is built from dir_.path, which works only because dir_ is declared first and members are
  // initialised in declaration order.
  TestPki pki_{dir_.path};
  std::unique_ptr<ChildProcess> server_;
  uint16_t port_ = 0;
  NetCtx net_;
  TlsSession* session_ = nullptr;
};

TEST_F(TlsTest, EachOfferedCertificateSuiteWithOpensslServer) {
  ASSERT_TRUE(pki_.MakeCa("ca", "Test Cloud Root"));
  ASSERT_TRUE(pki_.MakeCert("ca", "rsa", "localhost", "DNS:localhost,IP:127.0.0.1", true));
  ASSERT_TRUE(pki_.MakeCert("ca", "ec", "localhost", "DNS:localhost,IP:127.0.0.1", false));
  TrustCa("ca.pem");
  struct Case {
    const char* cipher;
    const char* cert;
    const char* suite;
  } cases[] = {
      {"ECDHE-RSA-AES128-SHA", "rsa", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA"},
      {"ECDHE-RSA-AES128-SHA256", "rsa", "TLS-ECDHE-RSA-WITH-AES-128-CBC-SHA256"},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "ec", "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256"},
      {"ECDHE-ECDSA-AES128-SHA", "ec", "TLS-ECDHE-ECDSA-WITH-AES-128-CBC-SHA"},
  };
  // Each case starts its own server with one cipher, then checks the suite chosen, the "Suit:" log
  // line, a write that the server prints, and a line the server sends back.
  for (const auto& c : cases) {
    StartServer(c.cert, c.cipher);
    ASSERT_EQ(0, Connect()) << c.cipher;
    EXPECT_STREQ(c.suite, orvi_tls_get_ciphersuite(session_));
    EXPECT_TRUE(sdktest::LogHas(std::string("Suit:") + c.suite));
    std::string hello = std::string("hello over ") + c.cipher + "\n";
    // The write must report the whole length of the line.
    EXPECT_EQ(static_cast<int>(hello.size()), orvi_tls_write(session_, reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    EXPECT_TRUE(server_->WaitOutput(hello)) << server_->output();
    // Text written to s_server's input is sent to the client, which ReadSome then reads.
    ASSERT_TRUE(server_->WriteInput("answer from the server\n"));
    EXPECT_EQ("answer from the server\n", ReadSome());
    // Stopped so that the next case's server can start with a different certificate.
    server_->Stop();
  }
}

TEST_F(TlsTest, RefusedCertificatesAskForOneCaReplacement) {
  ASSERT_TRUE(pki_.MakeCa("ca", "Test Cloud Root"));
  ASSERT_TRUE(pki_.MakeCa("other", "Someone Else"));
  ASSERT_TRUE(pki_.MakeCert("ca", "good", "localhost", "DNS:localhost,IP:127.0.0.1", false));
  ASSERT_TRUE(pki_.MakeCert("other", "foreign", "localhost", "DNS:localhost,IP:127.0.0.1", false));
  ASSERT_TRUE(pki_.MakeCert("ca", "wronghost", "wrong.example", "DNS:wrong.example", false));
  ASSERT_TRUE(pki_.MakeCert("ca", "expired", "localhost", "DNS:localhost,IP:127.0.0.1", false, true));
  TrustCa("ca.pem");
  struct Case {
    const char* cert;
    int check_host;
    bool accepted;
  } cases[] = {
      {"good", 1, true},      {"foreign", 1, false},  {"foreign", 0, false},
      {"wronghost", 1, false}, {"wronghost", 0, true}, {"expired", 1, false},
  };
  for (const auto& c : cases) {
    StartServer(c.cert, "");
    // Clearing the log makes the count below cover only this one connect.
    sdktest::ClearLog();
    int ret = Connect(c.check_host);
    auto lines = sdktest::LogLines();
    // Counts the log lines that ask for a new CA for localhost. A refused certificate must give
    // exactly one, and an accepted one none.
    int replace = static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("replace CA for url localhost") != std::string::npos;
    }));
    // From the table: check_host 0 lets the wrong host name pass, but not a foreign CA; an expired
    // certificate fails even with the host checked.
    if (c.accepted) {
      EXPECT_EQ(0, ret) << c.cert << " " << c.check_host;
      EXPECT_EQ(0, replace);
    } else {
      EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, ret) << c.cert << " " << c.check_host;
      EXPECT_EQ(1, replace) << c.cert;
      EXPECT_TRUE(sdktest::LogHas("mbedtls_ssl_handshake returned")) << c.cert;
    }
    server_->Stop();
  }

  // The CA the cloud handed out for this host is trusted too.
  ASSERT_EQ(0, cloud_ca_store("localhost", pki_.Read("other.pem").c_str(), pki_.Read("other.pem").size()));
  // The certificate signed by "other", refused above, is now accepted through the CA stored for
  // localhost.
  StartServer("foreign", "");
  EXPECT_EQ(0, Connect());
}

TEST_F(TlsTest, LoadCertFlagAppliesToOneConnect) {
  ASSERT_TRUE(pki_.MakeCa("ca", "Test Cloud Root"));
  ASSERT_TRUE(pki_.MakeCert("ca", "good", "localhost", "DNS:localhost,IP:127.0.0.1", false));
  TrustCa("ca.pem");
  StartServer("good", "");
  orvi_tls_set_load_cert(0);
  EXPECT_TRUE(sdktest::LogHas("set cert loaded:0"));
  EXPECT_NE(0, Connect());   // no CA to check the server against
  // The flag covered only the previous connect; this one loads the CA again and succeeds.
  EXPECT_EQ(0, Connect());
}

TEST_F(TlsTest, BuiltInCaIsTheDefaultSetting) {
  mbedtls_x509_crt chain;
  mbedtls_x509_crt_init(&chain);
  const char* builtin = orvi_tls_builtin_ca();
  // mbedtls parses a PEM buffer only when the length includes the terminating NUL, hence strlen +
  // 1.
  ASSERT_EQ(0, mbedtls_x509_crt_parse(&chain, reinterpret_cast<const unsigned char*>(builtin), strlen(builtin) + 1));
  char name[128];
  // Writes the subject of the first certificate in the chain as text, so its name can be searched.
  mbedtls_x509_dn_gets(name, sizeof(name), &chain.subject);
  EXPECT_NE(std::string::npos, std::string(name).find("ISRG Root X1"));
  mbedtls_x509_crt_free(&chain);

  // Without a setting file the built-in CA is parsed; a test server is not trusted.
  EXPECT_EQ(0, orvi_tls_load_ca_setting(dir_.path.c_str()));
  mbedtls_x509_crt_init(&chain);
  // With no setting file, the parsed setting must still yield a certificate, the built-in one.
  EXPECT_EQ(0, tls_parse_setting_ca(&chain));
  EXPECT_EQ(chain.raw.len > 0, true);
  mbedtls_x509_crt_free(&chain);
  ASSERT_TRUE(pki_.MakeCa("ca", "Test Cloud Root"));
  ASSERT_TRUE(pki_.MakeCert("ca", "good", "localhost", "DNS:localhost,IP:127.0.0.1", false));
  StartServer("good", "");
  // The test CA is not in the built-in setting, so verification fails.
  EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, Connect());
  TrustCa("ca.pem");
  EXPECT_EQ(0, Connect());
  // A damaged setting file fails the connect at the CA step.
  sdktest::WriteText(dir_.path + ORVI_TLS_CA_FILE, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_EQ(0, orvi_tls_load_ca_setting(dir_.path.c_str()));
  // The broken PEM makes the connect fail and logs "cert parse fail".
  EXPECT_NE(0, Connect());
  EXPECT_TRUE(sdktest::LogHas("cert parse fail"));
}

TEST_F(TlsTest, WritesWholeBuffersThroughAStutteringSocket) {
  ASSERT_TRUE(pki_.MakeCa("ca", "Test Cloud Root"));
  ASSERT_TRUE(pki_.MakeCert("ca", "good", "localhost", "DNS:localhost,IP:127.0.0.1", false));
  TrustCa("ca.pem");
  StartServer("good", "");
  ASSERT_EQ(0, Connect());
  // Set after Connect, because Connect resets net_. Only the writes below stutter, not the
  // handshake.
  net_.split = 1000;
  net_.stutter = true;
  // 40000 bytes is more than one TLS record holds (16384 bytes of plaintext). The whole size is
  // expected back, so the write has to span several records and get past every WANT_WRITE.
  for (size_t size : {10000u, 40000u}) {
    std::string data;
    // size − 1 repeating letters a to z plus a newline, so s_server prints one line to match. For
    // example, 10000 gives 9999 letters and then '\n'.
    for (size_t i = 0; data.size() < size - 1; ++i) data += static_cast<char>('a' + i % 26);
    data += '\n';
    EXPECT_EQ(static_cast<int>(size), orvi_tls_write(session_, reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    EXPECT_TRUE(server_->WaitOutput(data)) << size;
  }
  // 50000 bytes cut into 1000-byte sends need at least 50 sends that pass, each after a refused
  // one, so the count is far above 20.
  EXPECT_GT(net_.sends, 20);
}

TEST_F(TlsTest, SilentServerTimesOut) {
  uint16_t port = 0;
  // The listener accepts the TCP connection but never answers the ClientHello.
  int listener = sdktest::ListenTcp(&port);
  ASSERT_GE(listener, 0);
  port_ = port;
  auto start = sdktest::SteadyClock::now();
  // Timeout of 1 s.
  EXPECT_EQ(-1, Connect(1, "localhost", 1));
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(sdktest::SteadyClock::now() - start).count();
  // At least about the 1 s timeout, and under 5000 ms, so the connect's own limit ended the wait
  // and not NetRecv's 5 s poll.
  EXPECT_GE(waited, 900);
  EXPECT_LT(waited, 5000);
  EXPECT_TRUE(sdktest::LogHas("select fail.0"));
  close(listener);
}

TEST_F(TlsTest, ArgumentChecks) {
  NetCtx net;
  TlsSession* s = nullptr;
  // A null session pointer is refused with -ENOENT.
  EXPECT_EQ(-ENOENT, orvi_tls_connect(nullptr, "h", 1, 1, &net, NetSend, NetRecv, 3, 1));
  EXPECT_TRUE(sdktest::LogHas("NULL Input"));
  // A null network context is refused with -1, and the session stays null.
  EXPECT_EQ(-1, orvi_tls_connect(&s, "h", 1, 1, nullptr, NetSend, NetRecv, 3, 1));
  EXPECT_TRUE(sdktest::LogHas("custom net ctx must be set"));
  EXPECT_EQ(nullptr, s);
  uint8_t buf[4];
  EXPECT_EQ(-ENOENT, orvi_tls_write(nullptr, buf, 4));
  EXPECT_EQ(-ENOENT, orvi_tls_read(nullptr, buf, 4));
  // The null checks on write, read and disconnect give the same -ENOENT.
  EXPECT_EQ(-ENOENT, orvi_tls_disconnect(nullptr));
  EXPECT_EQ(0, orvi_tls_init());
}

// ---- Pre-shared key --------------------------------------------------------

// What a server derives from the identity it receives and its hint.
void ServerKey(const unsigned char* identity, const uint8_t* hint, size_t hint_len, uint8_t key[32]) {
  // The AES key is the MD5 of the hint (of no bytes when there is no hint), and the IV is the MD5
  // of identity bytes 1 to 49.
  uint8_t aes_key[16];
  uint8_t iv[16];
  mbedtls_md5_ret(hint, hint_len, aes_key);
  mbedtls_md5_ret(identity + 1, 49, iv);
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  mbedtls_aes_setkey_enc(&aes, aes_key, 128);
  // Encrypts identity bytes 1 to 32, two 16-byte blocks, in CBC mode; the result is the 32-byte
  // key. mbedtls updates iv in place, which is why it is a local copy.
  mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, 32, iv, identity + 1, key);
  mbedtls_aes_free(&aes);
}

struct PskServerState {
  // `first` and `second` are the PSK source that the test gives the client; the callback
  // recomputes their hashes.
  std::string first = "device-uuid-0001";
  std::string second = "device-auth-key";
  bool identity_ok = false;
  std::string received;
  // Starts at 1, which mbedtls_ssl_handshake never returns (it gives 0 or a negative code), so a
  // handshake that never ran cannot pass for success.
  int handshake = 1;
};

int ServerPskCb(void* arg, mbedtls_ssl_context* ssl, const unsigned char* identity, size_t len) {
  auto* st = static_cast<PskServerState*>(arg);
  // An identity that is not exactly 50 bytes gets -1, and the handshake fails.
  if (len != 50) return -1;
  uint8_t md5_first[16], md5_second[16];
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(st->first.data()), st->first.size(), md5_first);
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(st->second.data()), st->second.size(), md5_second);
  // Expected layout: byte 0 is 1, bytes 1–16 are random, bytes 17–32 are the MD5 of first, byte 33
  // is '_', bytes 34–49 are the MD5 of second, and no byte is zero.
  bool ok = identity[0] == 1 && identity[33] == '_' && memchr(identity, 0, 50) == nullptr;
  for (int i = 0; i < 16; ++i) {
    // A zero hash byte appears as '?' (0x3F), which keeps the identity free of NUL bytes.
    ok = ok && identity[17 + i] == (md5_first[i] == 0 ? '?' : md5_first[i]);
    ok = ok && identity[34 + i] == (md5_second[i] == 0 ? '?' : md5_second[i]);
  }
  // Only recorded here; the key below is set either way, and the test checks identity_ok
  // afterwards.
  st->identity_ok = ok;
  uint8_t key[32];
  // No hint is passed, since this server sends none, and the key matches the client's only if both
  // sides derived it from the same identity.
  ServerKey(identity, nullptr, 0, key);
  return mbedtls_ssl_set_hs_psk(ssl, key, sizeof(key));
}

// One connection of an mbedtls server that offers only the PSK suite and
// sends no hint, as mbedtls servers do.
void RunPskServer(int listener, PskServerState* st) {
  // Serves exactly one connection on the listener.
  int fd = accept(listener, nullptr, nullptr);
  mbedtls_net_context net{fd};
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_ssl_config_init(&conf);
  mbedtls_ssl_init(&ssl);
  // mbedtls expects the suite list to end with 0.
  static const int kSuites[] = {MBEDTLS_TLS_PSK_WITH_AES_128_CBC_SHA256, 0};
  mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
  mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
  mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
  mbedtls_ssl_conf_ciphersuites(&conf, kSuites);
  mbedtls_ssl_conf_psk_cb(&conf, ServerPskCb, st);
  mbedtls_ssl_setup(&ssl, &conf);
  // Plain blocking socket I/O with no receive timeout, so the handshake waits until the client
  // sends or closes.
  mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
  st->handshake = mbedtls_ssl_handshake(&ssl);
  if (st->handshake == 0) {
    unsigned char buf[64];
    // One read of up to 64 bytes, enough for the 8-byte "psk ping".
    int n = mbedtls_ssl_read(&ssl, buf, sizeof(buf));
    if (n > 0) st->received.assign(reinterpret_cast<char*>(buf), n);
    mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>("psk pong"), 8);
  }
  // Freed in the reverse order of setup, before the socket closes.
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&conf);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  close(fd);
}

TEST_F(TlsTest, PreSharedKeySuiteWithAnMbedtlsServer) {
  PskServerState st;
  // Must be set before Connect, because the identity is built from these strings during the
  // handshake.
  orvi_tls_set_psk_source(st.first.c_str(), st.second.c_str());
  uint16_t port = 0;
  int listener = sdktest::ListenTcp(&port);
  ASSERT_GE(listener, 0);
  port_ = port;
  std::thread server(RunPskServer, listener, &st);
  int ret = Connect();
  EXPECT_EQ(0, ret);
  if (ret == 0) {
    EXPECT_STREQ("TLS-PSK-WITH-AES-128-CBC-SHA256", orvi_tls_get_ciphersuite(session_));
    EXPECT_EQ(8, orvi_tls_write(session_, reinterpret_cast<const uint8_t*>("psk ping"), 8));
    EXPECT_EQ("psk pong", ReadSome());
  } else if (net_.fd >= 0) {
    // The server's handshake waits on this socket: it ends with it.
    close(net_.fd);
    net_.fd = -1;
  }
  // Joined before `st` is read, because the server thread writes to it.
  server.join();
  close(listener);
  EXPECT_EQ(0, st.handshake);
  EXPECT_TRUE(st.identity_ok);
  EXPECT_EQ("psk ping", st.received);
  // Cleared so that later cases do not offer the PSK identity.
  orvi_tls_set_psk_source(nullptr, nullptr);
}

// Server handshake records as they would arrive: ServerHello picking a suite,
// ServerKeyExchange with a hint, ServerHelloDone.
std::vector<uint8_t> ServerFlight(uint16_t suite, const std::string& hint) {
  std::vector<uint8_t> hs;
  // Each handshake message gets its type and a 3-byte length whose top byte is always 0, so bodies
  // stay under 65536 bytes.
  auto message = [&hs](uint8_t type, const std::vector<uint8_t>& body) {
    hs.push_back(type);
    hs.push_back(0);
    hs.push_back(static_cast<uint8_t>(body.size() >> 8));
    hs.push_back(static_cast<uint8_t>(body.size()));
    hs.insert(hs.end(), body.begin(), body.end());
  };
  // ServerHello body: version 3,3, 32 random bytes of 0x11, a 4-byte session id, the 2-byte suite
  // and compression 0. That is 42 bytes, or 46 with its header.
  std::vector<uint8_t> hello = {3, 3};
  hello.resize(2 + 32, 0x11);
  hello.push_back(4);   // session id
  hello.insert(hello.end(), {1, 2, 3, 4});
  hello.push_back(static_cast<uint8_t>(suite >> 8));
  hello.push_back(static_cast<uint8_t>(suite));
  hello.push_back(0);
  message(2, hello);
  // A 2-byte hint length followed by the hint. With a 16-byte hint, the message is 4 + 18 = 22
  // bytes.
  std::vector<uint8_t> kx = {static_cast<uint8_t>(hint.size() >> 8), static_cast<uint8_t>(hint.size())};
  kx.insert(kx.end(), hint.begin(), hint.end());
  message(12, kx);
  message(14, {});
  // Split over two records, the second starting inside the key exchange.
  std::vector<uint8_t> out;
  // The last 10 bytes are the 4-byte ServerHelloDone plus 6 bytes of the key exchange. Example: 46
  // + 22 + 4 = 72 bytes of messages give records of 62 and 10 bytes, so the hint is split across
  // them.
  size_t cut = hs.size() - 10;
  for (auto [from, to] : {std::pair<size_t, size_t>{0, cut}, {cut, hs.size()}}) {
    // Each record header: content type 22 (handshake), version 3,3, and a 2-byte length.
    out.insert(out.end(), {22, 3, 3, static_cast<uint8_t>((to - from) >> 8), static_cast<uint8_t>(to - from)});
    out.insert(out.end(), hs.begin() + from, hs.begin() + to);
  }
  return out;
}

struct HintLog {
  int calls = 0;
  std::string hint;
};

void NoteHint(void* arg, const uint8_t* hint, size_t len) {
  auto* log = static_cast<HintLog*>(arg);
  log->calls++;
  // Keeps the most recent hint, so `calls` shows whether it was reported more than once.
  log->hint.assign(reinterpret_cast<const char*>(hint), len);
}

TEST(TlsPskTest, HintIsReadFromTheServerFlightInAnyPieces) {
  sdktest::EnsureBase();
  const std::string hint = "cloud-hint-16byt";
  // 0x00AE is TLS_PSK_WITH_AES_128_CBC_SHA256, the only suite whose hint is expected to be
  // reported.
  std::vector<uint8_t> flight = ServerFlight(0x00AE, hint);
  // Pieces of 1 byte force the sniffer to carry every header field across calls, while 4096 passes
  // the whole 82-byte flight at once.
  for (size_t piece : {1u, 3u, 5u, 64u, 4096u}) {
    TlsHintSniffer sniffer;
    tls_sniffer_init(&sniffer);
    HintLog log;
    for (size_t at = 0; at < flight.size(); at += piece) {
      // The last piece is cut to the bytes that are left.
      tls_sniffer_feed(&sniffer, flight.data() + at, std::min(piece, flight.size() - at), NoteHint, &log);
    }
    EXPECT_EQ(1, log.calls) << piece;
    EXPECT_EQ(hint, log.hint);
    // The chosen suite is recorded even though the hint came in pieces.
    EXPECT_EQ(0x00AE, sniffer.suite);
  }
  // Another suite, or a broken flight: no hint, and no reading past the bytes.
  struct Case {
    std::vector<uint8_t> bytes;
  } cases[] = {
      {ServerFlight(0xC013, hint)},
      {{22, 3, 3, 0, 4, 2, 0, 0, 40}},                            // a ServerHello longer than the record
      {{22, 3, 3, 0, 6, 2, 0, 0, 2, 3, 3}},                       // a ServerHello too short to hold a suite
      {{21, 3, 3, 0, 2, 2, 40}},                                  // an alert
      {{22, 3, 3, 0, 8, 12, 0, 0, 4, 0, 9, 'a', 'b'}},            // a key exchange before any ServerHello
  };
  // A PSK ServerHello followed by a hint longer than its message.
  std::vector<uint8_t> long_hint = ServerFlight(0x00AE, "");
  // Keeps the record header, the ServerHello header and the body up to its suite (2 + 32 + 1 + 4 +
  // 2 = 41), and sets the record length to 45 to match.
  long_hint.resize(5 + 4 + 41);
  long_hint[3] = 0;
  long_hint[4] = 45;
  long_hint.insert(long_hint.end(), {22, 3, 3, 0, 8, 12, 0, 0, 4, 0, 9, 'a', 'b'});
  // Replaces the 0xC013 case, whose flight is checked separately below.
  cases[0].bytes.swap(long_hint);
  int index = 0;
  for (const auto& c : cases) {
    TlsHintSniffer sniffer;
    tls_sniffer_init(&sniffer);
    HintLog log;
    tls_sniffer_feed(&sniffer, c.bytes.data(), c.bytes.size(), NoteHint, &log);
    EXPECT_EQ(0, log.calls) << index++;
  }
  // The other suite's flight on its own.
  std::vector<uint8_t> rsa = ServerFlight(0xC013, hint);
  TlsHintSniffer sniffer;
  tls_sniffer_init(&sniffer);
  HintLog log;
  tls_sniffer_feed(&sniffer, rsa.data(), rsa.size(), NoteHint, &log);
  EXPECT_EQ(0, log.calls);
  EXPECT_EQ(0xC013, sniffer.suite);
}

TEST(TlsPskTest, IdentityAndKeyAsTheServerDerivesThem) {
  sdktest::EnsureBase();
  uint8_t identity[ORVI_TLS_PSK_IDENTITY_LEN];
  orvi_tls_set_psk_source(nullptr, nullptr);
  // With no source set, no identity can be made.
  EXPECT_FALSE(tls_psk_make_identity(identity));
  orvi_tls_set_psk_source("first", "second");
  ASSERT_TRUE(tls_psk_make_identity(identity));
  uint8_t again[ORVI_TLS_PSK_IDENTITY_LEN];
  ASSERT_TRUE(tls_psk_make_identity(again));
  // Bytes 1–16 differ between two calls, while the rest, derived from the source strings, stays
  // the same.
  EXPECT_NE(0, memcmp(identity + 1, again + 1, 16));   // fresh random bytes
  EXPECT_EQ(0, memcmp(identity + 17, again + 17, 33));
  EXPECT_EQ(nullptr, memchr(identity, 0, sizeof(identity)));
  for (const std::string hint : {"", "hint-from-server"}) {
    uint8_t ours[32], theirs[32];
    // For an empty hint and for a real one, the client's key must equal the key the server derives
    // from the same identity.
    tls_psk_make_key(identity, reinterpret_cast<const uint8_t*>(hint.data()), hint.size(), ours);
    ServerKey(identity, reinterpret_cast<const uint8_t*>(hint.data()), hint.size(), theirs);
    EXPECT_EQ(0, memcmp(ours, theirs, 32)) << hint;
  }
  // Cleared so the source does not carry over into other tests.
  orvi_tls_set_psk_source(nullptr, nullptr);
}

}  // namespace
