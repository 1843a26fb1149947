// The network membership key setting of the second PLC family.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Common/ConfigFileParse.h"
#include "Common/DebugLog.h"
#include "UnicomPlcConfig.h"

namespace {
// The key every modem of this product is shipped with.
constexpr PlcNetworkKey kDefaultKey = {{1583012593u, 2940123745u, 318972613u, 3756120489u}};

// Guards key and loaded; both entry points take it before LoadLocked.
std::mutex key_lock;
PlcNetworkKey key = kDefaultKey;
bool loaded = false;

// Accepts exactly four decimal words joined by commas, each at most 0xFFFFFFFF, with nothing
// after: "1,2,3,4" passes; "1,2,3", "1,2,3,4x" and "1, 2,3,4" fail.
int ParseKey(const char* text, PlcNetworkKey* out) {
  const char* at = text;
  for (int i = 0; i < 4; ++i) {
    // A digit must come first, so this refuses the signs and spaces that strtoull would skip or
    // accept.
    if (*at < '0' || *at > '9') return -1;
    char* end = nullptr;
    unsigned long long value = strtoull(at, &end, 10);
    if (end == at || value > 0xFFFFFFFFull) return -1;
    out->words[i] = static_cast<uint32_t>(value);
    at = end;
    if (i < 3) {
      if (*at != ',') return -1;
      ++at;
    }
  }
  return *at == '\0' ? 0 : -1;
}

int LoadLocked() {
  // Set even when loading fails, so GetPlcNetworkKey does not retry. The default is restored
  // first, so a missing value (result 0) or a refused one leaves the default, not an earlier key.
  loaded = true;
  key = kDefaultKey;
  char text[128] = "";
  if (GetFlatConfValue("NMK", text, sizeof(text), kPlcNetworkKeyFile) != 0) return 0;
  PlcNetworkKey parsed;
  if (ParseKey(text, &parsed) != 0) {
    // The key itself is never logged.
    LOG_ERROR("PLC network key in %s refused; the default key is used", kPlcNetworkKeyFile);
    return -1;
  }
  key = parsed;
  return 0;
}
}  // namespace

int PlcSettingStep() {
  std::lock_guard<std::mutex> guard(key_lock);
  return LoadLocked();
}

PlcNetworkKey GetPlcNetworkKey() {
  std::lock_guard<std::mutex> guard(key_lock);
  // Loads lazily on first use; PlcSettingStep reloads every time.
  if (!loaded) LoadLocked();
  return key;
}
