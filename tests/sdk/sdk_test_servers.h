// Real peers for the cloud SDK's network tests: programs started by the test
// on 127.0.0.1 (openssl s_server, nginx), a test PKI made with the openssl
// command line, and small helpers for ports, temporary folders and waiting.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvi_iot_sdk/cloud/cloud_ca.h"
#include "orvi_middleware/tls/orvi_tls.h"

extern char** environ;

namespace sdktest {

using SteadyClock = std::chrono::steady_clock;

inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

inline int ConnectTcp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A listening socket on 127.0.0.1 with a free port; the caller accepts.
inline int ListenTcp(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

struct TempDir {
  std::string path;   // ends with '/'
  explicit TempDir(const char* prefix = "sdknet") {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path = std::string(buf.data()) + "/";
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A program run by the test: its standard input and output may be pipes; the
// other streams go to a log file. Stopped (SIGTERM) when destroyed.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  bool Start(const std::vector<std::string>& args, const std::string& log_path, bool pipe_stdin, bool pipe_stdout) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (pipe_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    else posix_spawn_file_actions_adddup2(&actions, 2, 1);
    int ret = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_stdin) {
      close(in_pipe[0]);
      in_ = in_pipe[1];
    }
    if (pipe_stdout) {
      close(out_pipe[1]);
      out_ = out_pipe[0];
    }
    if (ret != 0) pid_ = -1;
    return ret == 0;
  }

  // Reads standard output until it holds the text; false at the deadline or
  // when the output ends first.
  bool WaitOutput(const std::string& text, int timeout_ms = 10000) {
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    while (output_.find(text) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count());
      if (left <= 0 || out_ < 0) return false;
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  bool WriteInput(const std::string& text) {
    return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }
  bool Exited() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  // Waits for the end of the program: its wait status, or -1.
  int Wait() {
    int status = -1;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

// Runs a tool to its end; its exit status (-1 when it could not run).
inline int RunTool(const std::vector<std::string>& args, const std::string& log_path) {
  ChildProcess p;
  if (!p.Start(args, log_path, false, false)) return -1;
  int status = p.Wait();
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls until a TCP connect to the port succeeds; false at the deadline or when
// the server process ended.
inline bool WaitAccepting(uint16_t port, ChildProcess* server, int timeout_ms = 10000) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  while (SteadyClock::now() < deadline) {
    int fd = ConnectTcp(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (server != nullptr && server->Exited()) return false;
    poll(nullptr, 0, 10);
  }
  return false;
}

// A test PKI made with the openssl command line: EC keys (quick to make)
// except where an RSA server key is needed for the RSA suites.
class TestPki {
 public:
  explicit TestPki(const std::string& dir) : dir_(dir) {}

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + name; }

  // <name>.pem and <name>.key: a self-signed root.
  bool MakeCa(const std::string& name, const std::string& cn) {
    return Tool({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", Path(name + ".key")}) &&
           Tool({"req", "-x509", "-new", "-key", Path(name + ".key"), "-subj", "/CN=" + cn, "-days", "30", "-out",
                 Path(name + ".pem")});
  }

  // <name>.pem and <name>.key signed by the CA, for the given subject names
  // ("DNS:localhost,IP:127.0.0.1"); rsa picks an RSA key; expired makes it
  // valid only in January 2020.
  bool MakeCert(const std::string& ca, const std::string& name, const std::string& cn, const std::string& san, bool rsa,
                bool expired = false) {
    std::string key = Path(name + ".key");
    bool ok = rsa ? Tool({"genrsa", "-out", key, "2048"})
                  : Tool({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key});
    ok = ok && Tool({"req", "-new", "-key", key, "-subj", "/CN=" + cn, "-addext", "subjectAltName=" + san, "-out",
                     Path(name + ".csr")});
    if (!ok) return false;
    if (!expired) {
      WriteText(Path(name + ".ext"), "subjectAltName=" + san + "\n");
      return Tool({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path(ca + ".pem"), "-CAkey", Path(ca + ".key"),
                   "-CAcreateserial", "-days", "30", "-extfile", Path(name + ".ext"), "-out", Path(name + ".pem")});
    }
    std::string db = Path(name + ".db/");
    std::filesystem::create_directories(db);
    WriteText(db + "index.txt", "");
    WriteText(db + "serial", "1000\n");
    WriteText(db + "ca.cnf", "[ca]\ndefault_ca = t\n[t]\ndatabase = " + db + "index.txt\nnew_certs_dir = " + db +
                                 "\nserial = " + db + "serial\ndefault_md = sha256\npolicy = any\n"
                                 "copy_extensions = copy\n[any]\ncommonName = supplied\n");
    return Tool({"ca", "-batch", "-config", db + "ca.cnf", "-cert", Path(ca + ".pem"), "-keyfile", Path(ca + ".key"),
                 "-in", Path(name + ".csr"), "-startdate", "20200101000000Z", "-enddate", "20200201000000Z",
                 "-notext", "-out", Path(name + ".pem")});
  }

  std::string Read(const std::string& file) const {
    std::ifstream in(Path(file));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  bool Tool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    return RunTool(args, Path("openssl.log")) == 0;
  }
  std::string dir_;
};

// A test CA ("ca") and a certificate for "localhost" (<name>.pem and
// <name>.key) in the PKI's folder; the CA becomes the SDK's CA setting there,
// the certificate cache emptied: the SDK's TLS links then verify a local
// server with that certificate.
inline bool MakeTrustedLocalhost(TestPki& pki, const std::string& name) {
  if (!pki.MakeCa("ca", "Test CA") || !pki.MakeCert("ca", name, "localhost", "DNS:localhost", false)) return false;
  cloud_ca_clear();
  WriteText(pki.Path(ORVI_TLS_CA_FILE), pki.Read("ca.pem"));
  return orvi_tls_load_ca_setting(pki.dir().c_str()) == 0;
}

}  // namespace sdktest
