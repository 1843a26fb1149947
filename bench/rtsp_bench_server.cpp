// Benchmark server: the door station's RtspServer with one session "01/main"
// fed an H.264 Annex B file at 25 pictures a second, looping, until stdin
// closes. Prints "ready <port>" once it listens.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/EventLoop.h"
#include "rtsp/H264Source.h"
#include "rtsp/RtspServer.h"

namespace {

// Where each NAL unit of a picture lies in the file: pictures are read as
// they are sent, so the file is not held in memory.
struct Nal {
  // Byte offset of the NAL unit's header byte, the first byte after its start code.
  off_t offset;
  // Bytes from the header up to the zeros of the next start code, or up to the end of the file.
  uint32_t size;
};
struct Picture {
  std::vector<Nal> nals;
};

// Scans the file in 1 MiB chunks. The count of zeros carries across chunks, so a start code split
// over a chunk boundary is still found. A picture closes at a slice NAL (types 1 to 5), so
// parameter sets and SEI that come before a slice are sent with that picture.
std::vector<Picture> IndexPictures(int fd) {
  std::vector<Picture> pictures;
  Picture current;
  std::vector<char> chunk(1 << 20);
  off_t base = 0;
  off_t start = -1;
  int zeros = 0;
  // Records the NAL that runs from start up to end. Its header byte is read back from the file,
  // because the unit may have begun in an earlier chunk.
  auto finish = [&](off_t end) {
    if (start < 0 || end <= start) return;
    uint8_t header = 0;
    if (pread(fd, &header, 1, start) != 1) return;
    current.nals.push_back(Nal{start, static_cast<uint32_t>(end - start)});
    int type = header & 0x1F;
    if (type >= 1 && type <= 5) {
      pictures.push_back(current);
      current = Picture();
    }
  };
  for (;;) {
    ssize_t got = pread(fd, chunk.data(), chunk.size(), base);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      char byte = chunk[i];
      if (byte == 1 && zeros >= 2) {
        // The NAL ends where its start code's zeros begin, and at most three of them are counted.
        // For 00 00 00 01 at offsets 100 to 103 the unit ends at 100 and the next one starts at
        // 104.
        finish(base + i - std::min(zeros, 3));
        start = base + i + 1;
        zeros = 0;
      } else {
        zeros = byte == 0 ? zeros + 1 : 0;
      }
    }
    base += got;
  }
  finish(base);
  return pictures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s file.h264 port\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  // The list is empty both when the file cannot be opened and when it holds no slice.
  std::vector<Picture> pictures = fd >= 0 ? IndexPictures(fd) : std::vector<Picture>();
  if (pictures.empty()) {
    fprintf(stderr, "no pictures in %s\n", argv[1]);
    return 1;
  }
  rtsp::EventLoop loop(1);
  auto server = rtsp::RtspServer::CreateServer(&loop);
  auto session = rtsp::MediaSession::CreateSession("01/main");
  session->AddSource(0, rtsp::H264Source::CreateNew(25));
  const uint32_t id = server->AddSession(session);
  if (!server->Start("127.0.0.1", static_cast<uint16_t>(atoi(argv[2])))) {
    fprintf(stderr, "cannot listen\n");
    return 1;
  }
  printf("ready %u\n", server->GetPort());
  fflush(stdout);

  // Timestamps use the 90 kHz RTP clock: 3600 ticks are 40 ms, one picture at 25 a second. Each
  // deadline adds 40 ms to the one before, so time spent pushing does not make the rate drift.
  std::atomic<bool> running{true};
  std::thread feeder([&] {
    auto next = std::chrono::steady_clock::now();
    uint32_t timestamp = 90000;
    size_t index = 0;
    while (running.load()) {
      for (const Nal& nal : pictures[index].nals) {
        rtsp::RtspFrame frame;
        frame.size = nal.size;
        frame.data = rtsp::MakeSharedBytes(frame.size);
        // After a short read only that NAL is skipped; the rest of the picture is still pushed.
        if (pread(fd, frame.data.get(), nal.size, nal.offset) != static_cast<ssize_t>(nal.size))
          continue;
        frame.type = rtsp::H264Source::IsKeyNal(frame.data.get(), frame.size) ? rtsp::kFrameVideoKey
                                                                              : rtsp::kFrameVideo;
        frame.timestamp = timestamp;
        server->PushFrame(id, 0, std::move(frame));
      }
      // The timestamp keeps growing when the file starts over.
      index = (index + 1) % pictures.size();
      timestamp += 3600;
      next += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(next);
    }
  });
  // Blocks until stdin reaches end of file or fails.
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  // The feeder calls PushFrame, so it is joined before the server stops.
  running.store(false);
  feeder.join();
  server->Stop();
  loop.Stop();
  return 0;
}
