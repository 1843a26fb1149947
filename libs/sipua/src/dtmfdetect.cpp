// In-band DTMF: Goertzel filters on the eight tone frequencies, one block of
// 25.6 ms at a time. A key counts once its tone pair held for two blocks.
#include <math.h>
#include <string.h>

#include "internal.h"

namespace {
constexpr double kFrequencies[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
constexpr char kKeys[4][4] = {{'1', '2', '3', 'A'}, {'4', '5', '6', 'B'}, {'7', '8', '9', 'C'}, {'*', '0', '#', 'D'}};
constexpr double kMinMeanSquare = 1000.0;  // about -43 dBFS
constexpr double kMinToneShare = 0.6;      // of the block's energy in the two tones
constexpr double kMaxTwist = 10.0;         // 10 dB between the two tones
constexpr double kMinPeakRatio = 6.3;      // 8 dB above the other tones of the group

struct DetectorState {
  dtmf_key_h* handler;
  void* arg;
  size_t block;  // samples per block
  double coeff[8];
  double s1[8], s2[8];
  double energy;
  size_t filled;
  char candidate;  // key of the previous block
  char reported;   // key reported as pressed ('\0' none)
  int silent_blocks;
};

void StateDestructor(void* data) { (void)data; }

char Classify(DetectorState* det) {
  double power[8];
  for (int i = 0; i < 8; ++i) {
    power[i] = det->s1[i] * det->s1[i] + det->s2[i] * det->s2[i] - det->coeff[i] * det->s1[i] * det->s2[i];
  }
  double n = static_cast<double>(det->block);
  if (det->energy / n < kMinMeanSquare) return '\0';
  int row = 0, col = 4;
  for (int i = 1; i < 4; ++i) {
    if (power[i] > power[row]) row = i;
    if (power[i + 4] > power[col]) col = i + 4;
  }
  // A pure tone of amplitude A gives (A n / 2)^2 and an energy of A^2 n / 2.
  double share = (power[row] + power[col]) / (det->energy * n / 2.0);
  if (share < kMinToneShare) return '\0';
  if (power[row] > power[col] * kMaxTwist || power[col] > power[row] * kMaxTwist) return '\0';
  for (int i = 0; i < 4; ++i) {
    if (i != row && power[i] * kMinPeakRatio > power[row]) return '\0';
    if (i + 4 != col && power[i + 4] * kMinPeakRatio > power[col]) return '\0';
  }
  return kKeys[row][col - 4];
}

void EndBlock(DetectorState* det) {
  char key = Classify(det);
  if (key != '\0' && key == det->candidate && det->reported != key) {
    if (det->reported != '\0') det->handler(det->reported, true, det->arg);
    det->reported = key;
    det->silent_blocks = 0;
    det->handler(key, false, det->arg);
  } else if (key == '\0' && det->reported != '\0' && ++det->silent_blocks >= 1) {
    char released = det->reported;
    det->reported = '\0';
    det->handler(released, true, det->arg);
  } else if (key == det->reported) {
    det->silent_blocks = 0;
  }
  det->candidate = key;
  memset(det->s1, 0, sizeof(det->s1));
  memset(det->s2, 0, sizeof(det->s2));
  det->energy = 0;
  det->filled = 0;
}
}  // namespace

struct dtmf_detector {
  DetectorState state;
};

int dtmf_detector_alloc(struct dtmf_detector** detp, uint32_t srate, dtmf_key_h* handler, void* arg) {
  if (detp == nullptr || handler == nullptr || srate < 8000) return EINVAL;
  struct dtmf_detector* det = static_cast<struct dtmf_detector*>(mem_zalloc(sizeof(*det), StateDestructor));
  if (det == nullptr) return ENOMEM;
  det->state.handler = handler;
  det->state.arg = arg;
  det->state.block = static_cast<size_t>(srate) * 205 / 8000;
  for (int i = 0; i < 8; ++i) det->state.coeff[i] = 2.0 * cos(2.0 * M_PI * kFrequencies[i] / srate);
  *detp = det;
  return 0;
}

void dtmf_detector_feed(struct dtmf_detector* det, const int16_t* samples, size_t count) {
  if (det == nullptr || samples == nullptr) return;
  DetectorState* state = &det->state;
  for (size_t n = 0; n < count; ++n) {
    double x = samples[n];
    state->energy += x * x;
    for (int i = 0; i < 8; ++i) {
      double s = x + state->coeff[i] * state->s1[i] - state->s2[i];
      state->s2[i] = state->s1[i];
      state->s1[i] = s;
    }
    if (++state->filled == state->block) EndBlock(state);
  }
}
