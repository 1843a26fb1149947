// The relay twin (tests/cloud/relay_twin.py) run from a test: its tokens
// and its event lines, in a temporary folder. Test code only.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "ProgramRunner.h"
#include "WaitUntil.h"

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RelayTwin {
 public:
  ~RelayTwin() {
    cJSON_Delete(tokens_);
    if (!dir_.empty()) {
      remove((dir_ + "/ready").c_str());
      remove((dir_ + "/events").c_str());
      rmdir(dir_.c_str());
    }
  }
  // args: listeners and fault switches; prefix: what runs it (such as
  // "ip netns exec NAME"), nothing to run it here.
  bool Start(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    char tmpl[] = "/tmp/relay_twin_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {P2P_TEST_PYTHON, std::string(P2P_TEST_SOURCE_DIR) + "/../cloud/relay_twin.py", "--ready",
                             dir_ + "/ready", "--events", dir_ + "/events"});
    argv.insert(argv.end(), args.begin(), args.end());
    if (!program_.Start(argv)) return false;
    if (!WaitUntil([&] { return access((dir_ + "/ready").c_str(), F_OK) == 0; }, 20000)) return false;
    tokens_ = cJSON_Parse(ReadFile(dir_ + "/ready").c_str());
    return tokens_ != nullptr;
  }
  std::string Token(const char* name) const {
    char* text = cJSON_PrintUnformatted(cJSON_GetObjectItem(tokens_, name));
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
  }
  std::string Events() const { return ReadFile(dir_ + "/events"); }

 private:
  test_support::Program program_;
  std::string dir_;
  cJSON* tokens_ = nullptr;
};
