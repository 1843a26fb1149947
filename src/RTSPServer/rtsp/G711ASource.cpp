// G.711 A-law track.
#include "rtsp/G711ASource.h"

namespace rtsp {

G711ASource* G711ASource::CreateNew() { return new G711ASource(); }

G711ASource::G711ASource() : WholeFrameAudioSource(PCMA, 8, "PCMA", "G.711") {}

}  // namespace rtsp
