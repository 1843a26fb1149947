// WAV file of the simulated loudspeaker: a 44-byte header (PCM, mono, 16 bit)
// followed by the samples; both size fields are rewritten after each append.
#include "SpeakerWav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Paths.h"

namespace {
constexpr size_t kHeaderSize = 44;
std::mutex speaker_lock;

void PutLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutLe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

uint32_t GetLe32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

// The RIFF size counts the file minus its first 8 bytes, i.e. 36 more header bytes plus the data.
// The fmt chunk is 16 bytes. The byte rate is rate * 2 and the block align is 2, since each mono
// sample takes two bytes.
void BuildHeader(uint8_t header[kHeaderSize], unsigned rate, uint32_t data_bytes) {
  memcpy(header, "RIFF", 4);
  PutLe32(header + 4, 36 + data_bytes);
  memcpy(header + 8, "WAVEfmt ", 8);
  PutLe32(header + 16, 16);
  PutLe16(header + 20, 1);  // PCM
  PutLe16(header + 22, 1);  // mono
  PutLe32(header + 24, rate);
  PutLe32(header + 28, rate * 2);
  PutLe16(header + 32, 2);
  PutLe16(header + 34, 16);
  memcpy(header + 36, "data", 4);
  PutLe32(header + 40, data_bytes);
}

// The file's rate, or 0 when it has no header of ours (then it is started afresh).
unsigned FileRate(int fd) {
  uint8_t header[kHeaderSize];
  // A file shorter than a header, such as a newly created empty one, fails this read and counts as
  // headerless.
  if (pread(fd, header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) return 0;
  if (memcmp(header, "RIFF", 4) != 0 || memcmp(header + 8, "WAVEfmt ", 8) != 0 || memcmp(header + 36, "data", 4) != 0) {
    return 0;
  }
  // A header whose rate field is 0 also counts as none, so the file is started afresh.
  return GetLe32(header + 24);
}

std::vector<int16_t> Resample(const int16_t* samples, size_t count, unsigned from, unsigned to) {
  // The output count is rounded to the nearest sample: 160 samples at 8000 Hz into 16000 Hz gives
  // (160*16000+4000)/8000 = 320.
  size_t out_count = static_cast<size_t>((static_cast<unsigned long long>(count) * to + from / 2) / from);
  std::vector<int16_t> out(out_count);
  for (size_t i = 0; i < out_count; ++i) {
    // Each output sample is a linear blend of its two nearest input samples. Positions on or after
    // the last input sample repeat that last sample.
    double position = static_cast<double>(i) * from / to;
    size_t left = static_cast<size_t>(position);
    if (left + 1 >= count) {
      out[i] = samples[count - 1];
      continue;
    }
    double fraction = position - static_cast<double>(left);
    // The blended value lies between two int16_t samples, so it stays in range, and the cast
    // truncates toward zero.
    out[i] = static_cast<int16_t>(samples[left] + (samples[left + 1] - samples[left]) * fraction);
  }
  return out;
}
}  // namespace

void HostSpeakerAppend(const int16_t* samples, size_t count, unsigned rate) {
  if (samples == nullptr || count == 0 || rate == 0) return;
  // One lock covers the whole read-modify-write of header, samples and size fields, but only among
  // threads of this process.
  std::lock_guard<std::mutex> guard(speaker_lock);
  std::string path = Plat_SimPath("speaker.wav");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  unsigned file_rate = FileRate(fd);
  if (file_rate == 0) {
    uint8_t header[kHeaderSize];
    BuildHeader(header, rate, 0);
    // Whatever the file held without our header is discarded before the new header is written.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header))) {
      close(fd);
      return;
    }
    file_rate = rate;
  }
  std::vector<int16_t> converted;
  if (file_rate != rate) {
    converted = Resample(samples, count, rate, file_rate);
  } else {
    converted.assign(samples, samples + count);
  }
  // Little-endian samples, whatever the host.
  std::vector<uint8_t> bytes(converted.size() * 2);
  for (size_t i = 0; i < converted.size(); ++i) PutLe16(&bytes[2 * i], static_cast<uint16_t>(converted[i]));
  struct stat info;
  if (fstat(fd, &info) == 0) {
    // Samples go at the real end of the file, and the size fields are then derived from that
    // length.
    off_t end = info.st_size;
    if (pwrite(fd, bytes.data(), bytes.size(), end) == static_cast<ssize_t>(bytes.size())) {
      // For example, a 44-byte file plus 640 appended bytes gives 640 data bytes and a RIFF size
      // of 676.
      uint32_t data_bytes =
          static_cast<uint32_t>(end + static_cast<off_t>(bytes.size()) - static_cast<off_t>(kHeaderSize));
      uint8_t size_field[4];
      PutLe32(size_field, 36 + data_bytes);
      // Failures while writing the size fields are ignored, and the appended samples stay in the
      // file.
      ssize_t done = pwrite(fd, size_field, 4, 4);
      PutLe32(size_field, data_bytes);
      done = pwrite(fd, size_field, 4, 40);
      (void)done;
    }
  }
  close(fd);
}
