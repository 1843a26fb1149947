// The senders of the SIP media sockets: each encoded video packet and each
// captured PCM frame goes to every reader socket that exists, without blocking.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "Media/VideoStream.h"
#include "SIPCall.h"
#include "platform/Paths.h"

namespace {
constexpr int kMediaSockets = 100;
constexpr size_t kAudioHeader = 8;
constexpr size_t kAudioDatagram = 4096;
constexpr const char* kVideoFormat = "SIPVideoSrc_%d.sock";
constexpr const char* kAudioFormat = "SIPAudioSrc_%d.sock";
// A listing this close after the folder's last change may have missed a
// second change within the same time stamp: it is taken again next time.
constexpr long long kSureAfterNs = 100 * 1000 * 1000LL;

enum ReaderKind { kVideoReaders = 0, kAudioReaders = 1 };

// Which reader sockets exist in "/tmp". The folder is listed again only when
// its modification time changed: the pump sends 25 packets a second, and
// testing a hundred paths for each cost it more than all its other work.
struct ReaderFolder {
  std::mutex lock;
  std::string root;  // the root the listing belongs to
  std::string path;  // the mapped "/tmp"
  bool listed = false;
  bool sure = false;
  struct timespec modified {};
  bool exists[2][kMediaSockets] = {};
};
ReaderFolder& reader_folder = *new ReaderFolder();  // never destroyed: the pump may send while the process exits

long long Nanoseconds(const struct timespec& time) { return time.tv_sec * 1000000000LL + time.tv_nsec; }

// The socket number a directory entry names for a kind, or -1.
int ReaderNumber(const char* name, const char* format) {
  int number = -1;
  if (sscanf(name, format, &number) != 1 || number < 0 || number >= kMediaSockets) return -1;
  char canonical[32];
  snprintf(canonical, sizeof(canonical), format, number);
  return strcmp(canonical, name) == 0 ? number : -1;
}

void ListReaders(ReaderFolder& folder) {
  memset(folder.exists, 0, sizeof(folder.exists));
  DIR* dir = opendir(folder.path.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    int video = ReaderNumber(entry->d_name, kVideoFormat);
    if (video >= 0) folder.exists[kVideoReaders][video] = true;
    int audio = ReaderNumber(entry->d_name, kAudioFormat);
    if (audio >= 0) folder.exists[kAudioReaders][audio] = true;
  }
  closedir(dir);
}

// Copies which readers of a kind exist; false when none does.
bool ExistingReaders(ReaderKind kind, bool exists[kMediaSockets]) {
  ReaderFolder& folder = reader_folder;
  std::lock_guard<std::mutex> guard(folder.lock);
  if (!folder.listed || folder.root != Plat_Root()) {
    folder.root = Plat_Root();
    folder.path = Plat_Path("/tmp");
    folder.listed = false;
  }
  struct stat info;
  if (stat(folder.path.c_str(), &info) != 0) {
    folder.listed = false;
    return false;
  }
  if (!folder.listed || !folder.sure || Nanoseconds(info.st_mtim) != Nanoseconds(folder.modified)) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    ListReaders(folder);
    folder.listed = true;
    folder.modified = info.st_mtim;
    folder.sure = Nanoseconds(now) - Nanoseconds(info.st_mtim) >= kSureAfterNs;
  }
  bool any = false;
  for (int n = 0; n < kMediaSockets; ++n) {
    exists[n] = folder.exists[kind][n];
    any = any || exists[n];
  }
  return any;
}

// One datagram of the given parts to each reader of a kind.
void SendToReaders(ReaderKind kind, const struct iovec* parts, size_t part_count) {
  bool exists[kMediaSockets];
  if (!ExistingReaders(kind, exists)) return;
  const char* format = kind == kVideoReaders ? kVideoFormat : kAudioFormat;
  for (int n = 0; n < kMediaSockets; ++n) {
    if (!exists[n]) continue;
    char name[32];
    snprintf(name, sizeof(name), format, n);
    std::string path = Plat_Path(std::string("/tmp/") + name);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
      printf("socket error\n");
      return;
    }
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    struct msghdr message = {};
    message.msg_name = &address;
    message.msg_namelen = sizeof(address);
    message.msg_iov = const_cast<struct iovec*>(parts);
    message.msg_iovlen = part_count;
    if (sendmsg(fd, &message, MSG_DONTWAIT) < 0) {
      perror("sendto");
    }
    close(fd);
  }
}
}  // namespace

void SIP_SendVideoFrame(int codec, const uint8_t* data, size_t length) {
  if (!SIP_IsRunning() || data == nullptr || length == 0) return;
  if (codec != kVideoCodecH264 && codec != kVideoCodecH265) return;  // no codec a call can carry
  // The label and the encoder's own buffer go out as one datagram, so the
  // packet is not copied on the pump's path.
  uint8_t label = static_cast<uint8_t>(codec);
  static_assert(sizeof(label) == kSipVideoLabelBytes, "one label byte");
  const struct iovec parts[] = {{&label, sizeof(label)}, {const_cast<uint8_t*>(data), length}};
  SendToReaders(kVideoReaders, parts, 2);
}

void SIP_SendAudioFrame(const uint8_t* data, size_t length, uint32_t stamp_low, uint32_t stamp_high) {
  if (!SIP_IsRunning() || data == nullptr) return;
  uint8_t datagram[kAudioDatagram];
  if (length > sizeof(datagram) - kAudioHeader) length = sizeof(datagram) - kAudioHeader;
  memcpy(datagram, &stamp_low, 4);
  memcpy(datagram + 4, &stamp_high, 4);
  memcpy(datagram + kAudioHeader, data, length);
  const struct iovec whole = {datagram, kAudioHeader + length};
  SendToReaders(kAudioReaders, &whole, 1);
}
