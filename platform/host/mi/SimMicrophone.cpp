// The simulated microphone's source: a looped WAV file or a sine tone.
#include "SimMicrophone.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "../Journal.h"
#include "SimSettings.h"
#include "platform/Paths.h"

namespace {
constexpr int kDefaultTone = 1000;
constexpr int kDefaultAmplitude = 6000;

uint32_t Le32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}
// Both readers take little-endian values, as RIFF stores them.
uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// One second of the tone: a whole number of periods, so the loop is seamless.
std::vector<int16_t> Tone(unsigned rate, int hz, int amplitude) {
  // One second at rate samples per second: at 8000 and 1000 Hz, eight samples per period and
  // exactly 1000 periods.
  std::vector<int16_t> samples(rate);
  for (unsigned i = 0; i < rate; ++i) {
    samples[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * i / rate)));
  }
  return samples;
}

// The first channel of a 16-bit PCM WAV file at its own rate; false when
// unusable.
bool ReadWav(const std::string& path, std::vector<int16_t>* samples, unsigned* rate, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "missing";
    return false;
  }
  // The whole file is read at once and then walked chunk by chunk.
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 12 || memcmp(file.data(), "RIFF", 4) != 0 || memcmp(file.data() + 8, "WAVE", 4) != 0) {
    *why = "not a WAV file";
    return false;
  }
  unsigned channels = 0, bits = 0, format = 0;
  size_t at = 12;
  while (at + 8 <= file.size()) {
    uint32_t size = Le32(&file[at + 4]);
    size_t body = at + 8;
    size_t available = file.size() - body;
    // Format 1 is PCM and 0xFFFE is extensible; the sample size sits at offset 14 of the fmt body.
    if (memcmp(&file[at], "fmt ", 4) == 0 && size >= 16 && available >= 16) {
      format = Le16(&file[body]);
      channels = Le16(&file[body + 2]);
      *rate = Le32(&file[body + 4]);
      bits = Le16(&file[body + 14]);
    } else if (memcmp(&file[at], "data", 4) == 0) {
      // A data chunk ahead of any fmt chunk still finds format 0 here and is refused.
      if ((format != 1 && format != 0xFFFE) || bits != 16 || channels == 0 || *rate == 0) {
        *why = "not 16-bit PCM";
        return false;
      }
      size_t bytes = size < available ? size : available;  // a file cut short keeps what is there
      // Stereo frames are 4 bytes; only their first two, the first channel, are kept.
      size_t frame = 2u * channels;
      samples->clear();
      for (size_t i = 0; i + frame <= bytes; i += frame)
        samples->push_back(static_cast<int16_t>(Le16(&file[body + i])));
      if (samples->empty()) {
        *why = "no samples";
        return false;
      }
      return true;
    }
    // RIFF pads odd-sized chunks by one byte; a size past the end of the file stops the walk.
    if (size > available) break;
    at = body + size + (size & 1);
  }
  *why = "no data chunk";
  return false;
}

// Linear interpolation: from 16000 to 8000 Hz, output i takes input 2i; from 8000 to 16000 Hz, odd
// outputs fall halfway between neighbours.
std::vector<int16_t> Resample(const std::vector<int16_t>& in, unsigned from, unsigned to) {
  if (from == to) return in;
  size_t count = static_cast<size_t>(static_cast<uint64_t>(in.size()) * to / from);
  if (count == 0) count = 1;
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    double position = static_cast<double>(i) * from / to;
    size_t left = static_cast<size_t>(position);
    // The last sample leans towards the first, since the result is played as a loop.
    size_t right = left + 1 < in.size() ? left + 1 : 0;  // the loop goes on at the start
    double fraction = position - static_cast<double>(left);
    out[i] = static_cast<int16_t>(std::lround(in[left] + (in[right] - in[left]) * fraction));
  }
  return out;
}
}  // namespace

SimMicrophone SimLoadMicrophone(unsigned rate) {
  SimMicrophone microphone;
  // A rate of 0 falls back to 8000 Hz.
  if (rate == 0) rate = 8000;
  std::map<std::string, std::string> values = SimReadIni(Plat_SimPath("audio.ini"));
  auto number = [&values](const char* key, int fallback) {
    auto found = values.find(key);
    // A missing or empty key gives the fallback; text that is not a number reads as 0.
    return found == values.end() || found->second.empty() ? fallback : atoi(found->second.c_str());
  };
  auto source = values.find("microphone");
  if (source != values.end() && !source->second.empty()) {
    const std::string& name = source->second;
    // A name starting with '/' goes through Plat_Path; any other goes through Plat_SimPath.
    std::string path = name[0] == '/' ? Plat_Path(name) : Plat_SimPath(name.c_str());
    std::vector<int16_t> samples;
    unsigned file_rate = 0;
    std::string why;
    if (ReadWav(path, &samples, &file_rate, &why)) {
      microphone.loop = Resample(samples, file_rate, rate);
      HostJournal("ai.log", "microphone " + name + " " + std::to_string(samples.size()) + " samples at " +
                                std::to_string(file_rate) + " Hz");
      return microphone;
    }
    HostJournal("ai.log", "microphone " + name + " unusable (" + why + "): using the tone");
  }
  int hz = number("tone", kDefaultTone);
  // The tone must lie below half the rate: at 8000 Hz, a tone of 5000 becomes 1000; 0 gives
  // silence.
  if (hz < 0 || static_cast<unsigned>(hz) >= rate / 2) hz = kDefaultTone;
  int amplitude = number("amplitude", kDefaultAmplitude);
  // The amplitude must fit a 16-bit sample.
  if (amplitude < 0 || amplitude > 32767) amplitude = kDefaultAmplitude;
  microphone.loop = Tone(rate, hz, amplitude);
  HostJournal("ai.log", "microphone tone " + std::to_string(hz) + " Hz");
  return microphone;
}

// The position wraps around the loop: with 8000 samples, position 12345 starts at sample 4345.
void SimMicrophoneRead(const SimMicrophone& microphone, uint64_t position, int16_t* out, size_t count) {
  size_t length = microphone.loop.size();
  // An empty loop reads as silence.
  if (length == 0) {
    memset(out, 0, count * sizeof(int16_t));
    return;
  }
  size_t at = static_cast<size_t>(position % length);
  for (size_t i = 0; i < count; ++i) {
    out[i] = microphone.loop[at];
    if (++at == length) at = 0;
  }
}
