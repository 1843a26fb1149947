// The cloud link's key-value store opened in a fresh folder for one test and
// removed with it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"

namespace sdktest {

// Makes "<prefix>.XXXXXX/" and opens the store there under the 16-byte key:
// the folder's path (with its slash), or "" with a test failure.
inline std::string OpenTempStore(const char* prefix, const uint8_t key[16]) {
  std::string pattern = std::string(prefix) + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern;
    return "";
  }
  std::string dir = pattern + "/";
  if (ws_db_init(dir.c_str(), key, 16) != 0) {
    ADD_FAILURE() << "ws_db_init " << dir;
    std::filesystem::remove_all(dir);
    return "";
  }
  return dir;
}

// Closes the store and removes its folder.
inline void CloseTempStore(const std::string& dir) {
  kvs_uninit();
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

}  // namespace sdktest
