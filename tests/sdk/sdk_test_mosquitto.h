// mosquitto for the MQTT tests, started by the test on 127.0.0.1 with a
// config of its own: an anonymous listener, one with a password file and, on
// request, a TLS listener (StartTlsBroker makes its certificate and CA).
#pragma once

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "orvi_iot_sdk/cloud/cloud_ca.h"
#include "orvi_middleware/tls/orvi_tls.h"
#include "sdk_test_servers.h"

namespace sdktest {

class Mosquitto {
 public:
  Mosquitto(const std::string& user, const std::string& password) : user_(user), password_(password) {}

  // plain: an anonymous listener (a free port unless given); auth: one that
  // wants the user and password; tls: a TLS listener with the certificate given.
  bool Start(const std::string& cert = "", const std::string& key = "", uint16_t plain = 0) {
    plain_ = plain != 0 ? plain : FreePort();
    auth_ = FreePort();
    tls_ = FreePort();
    std::string passwd = dir_.path + "passwd";
    if (RunTool({"/usr/bin/mosquitto_passwd", "-b", "-c", passwd, user_, password_}, dir_.path + "p.log") != 0) {
      return false;
    }
    struct passwd* me = getpwuid(geteuid());
    std::string conf = "per_listener_settings true\nuser " + std::string(me != nullptr ? me->pw_name : "root") +
                       "\npersistence false\nlog_dest stderr\n"
                       "listener " + std::to_string(plain_) + " 127.0.0.1\nallow_anonymous true\n"
                       "listener " + std::to_string(auth_) + " 127.0.0.1\nallow_anonymous false\npassword_file " +
                       passwd + "\n";
    if (!cert.empty()) {
      conf += "listener " + std::to_string(tls_) + " 127.0.0.1\nallow_anonymous true\ncertfile " + cert +
              "\nkeyfile " + key + "\n";
    }
    WriteText(dir_.path + "mosquitto.conf", conf);
    tls_used_ = !cert.empty();
    return Run() && (!tls_used_ || WaitAccepting(tls_, &process_));
  }
  bool Run() {
    if (!process_.Start({"/usr/sbin/mosquitto", "-c", dir_.path + "mosquitto.conf"}, dir_.path + "mosquitto.log",
                        false, false)) {
      return false;
    }
    return WaitAccepting(plain_, &process_) && WaitAccepting(auth_, &process_);
  }
  // Ends the broker (its clients' connections close) and starts it again on
  // the same ports.
  bool Restart() {
    process_.Stop();
    return Run() && (!tls_used_ || WaitAccepting(tls_, &process_));
  }
  void Signal(int sig) { kill(process_.pid(), sig); }
  uint16_t plain() const { return plain_; }
  uint16_t auth() const { return auth_; }
  uint16_t tls() const { return tls_; }
  const std::string& dir() const { return dir_.path; }

 private:
  std::string user_, password_;
  TempDir dir_{"sdkmqc"};
  ChildProcess process_;
  uint16_t plain_ = 0, auth_ = 0, tls_ = 0;
  bool tls_used_ = false;
};

// A TLS broker whose certificate names "localhost", signed by a CA made in
// pki_dir that the TLS layer is told to trust: the set-up of the tests of
// MQTT over TLS.
inline bool StartTlsBroker(Mosquitto* broker, const TempDir& pki_dir) {
  TestPki pki{pki_dir.path};
  return MakeTrustedLocalhost(pki, "broker") && broker->Start(pki.Path("broker.pem"), pki.Path("broker.key"));
}

}  // namespace sdktest
