// 16-bit linear PCM track (L16).
#include "rtsp/PCMSource.h"

namespace rtsp {

PCMSource* PCMSource::CreateNew() { return new PCMSource(); }

PCMSource::PCMSource() : WholeFrameAudioSource(PCM, 0, "L16", "PCM") {}

}  // namespace rtsp
