// The web process's side of the web and maintenance channel for tests: a reply
// socket "/tmp/<n>.sock" under the test root, and the command payloads.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Common/ProgressCom.h"
#include "platform/Paths.h"
#include "WaitUntil.h"

class ReplySocket {
 public:
  explicit ReplySocket(int number) : number_(number) {
    path_ = Plat_Path("/tmp/" + std::to_string(number) + ".sock");
    Plat_MakeParentDirs(path_);
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  }
  ~ReplySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  ReplySocket(const ReplySocket&) = delete;
  ReplySocket& operator=(const ReplySocket&) = delete;

  int number() const { return number_; }
  // The next reply datagram as received, or "<none>" after the deadline.
  std::string Next(int deadline_ms = 2000) {
    struct pollfd wait = {fd_, POLLIN, 0};
    if (poll(&wait, 1, ScaledTestMs(deadline_ms)) != 1) return "<none>";
    char buffer[1024];
    ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
    return got < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(got));
  }
  // True when no reply waits.
  bool Quiet() {
    struct pollfd wait = {fd_, POLLIN, 0};
    return poll(&wait, 1, 0) == 0;
  }

 private:
  int number_;
  std::string path_;
  int fd_ = -1;
};

// A command as the web process sends it.
inline ProgressCommand WebCommand(int code, const std::string& data, int reply_socket) {
  ProgressCommand command{};
  command.code = code;
  snprintf(command.data, sizeof(command.data), "%s", data.c_str());
  command.reply_socket = reply_socket;
  return command;
}
