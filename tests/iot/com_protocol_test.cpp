// Frames of the cloud link and the LAN control, forms A and B on both
// channels, checked against Python's AES-ECB, zlib's CRC-32, Base64 and MD5
// (tests/cloud/frames.py) in both directions.
#include "orvi_iot_sdk/com_protocol/com_protocol.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orvi_adapter/utilities/mem_pool.h"
#include "sdk_test_env.h"

namespace {

const char kKey[] = "LocalKey00000001";

// One Python process answers every line: "pack <channel> <version> <key>
// <serial> <plain>" or "unpack <channel> <version> <key> <hex>".
std::vector<std::string> Python(const std::vector<std::string>& lines) {
  char path[] = "/tmp/frames.XXXXXX";
  int fd = mkstemp(path);
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  std::string command = std::string("python3 " DOORPANEL_SOURCE_DIR "/tests/cloud/frames.py batch < ") + path;
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<std::string> out;
  char buf[8192];
  while (fgets(buf, sizeof(buf), pipe) != nullptr) {
    std::string line = buf;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  pclose(pipe);
  unlink(path);
  out.resize(lines.size());
  return out;
}

std::string Hex(const uint8_t* data, uint32_t len) {
  std::string out;
  char b[3];
  for (uint32_t i = 0; i < len; ++i) {
    snprintf(b, sizeof(b), "%02x", data[i]);
    out += b;
  }
  return out;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Parse(uint32_t channel, const char* version, const std::vector<uint8_t>& frame, int* ret) {
  char* json = nullptr;
  *ret = com_parse(channel, version, kKey, frame.data(), static_cast<uint32_t>(frame.size()), &json);
  std::string out = json != nullptr ? json : "";
  Free(json);
  return out;
}

struct Form {
  uint32_t channel;
  const char* name;
  const char* version;
  const char* packed;  // the plain text the device encrypts for {"a":1}, protocol 5, serial 7, time 1700000000
};
const Form kForms[] = {
    {COM_CHANNEL_MQTT, "mqtt", "2.1", "{\"protocol\":5,\"t\":1700000000,\"data\":{\"a\":1},\"s\":7}"},
    {COM_CHANNEL_MQTT, "mqtt", "2.2", "{\"protocol\":5,\"t\":1700000000,\"data\":{\"a\":1}}"},
    {COM_CHANNEL_LAN, "lan", "3.1", "{\"a\":1,\"t\":1700000000,\"s\":7}"},
    {COM_CHANNEL_LAN, "lan", "3.3", "{\"a\":1,\"t\":1700000000}"},
    {COM_CHANNEL_LAN, "lan", "3.2", "{\"a\":1,\"t\":1700000000}"},
};

TEST(ComProtocol, BothFormsOnBothChannelsRoundTripWithPython) {
  sdktest::EnsureBase();
  std::vector<std::string> lines;
  for (const Form& f : kForms) {
    uint8_t* frame = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, com_pack(f.channel, f.version, kKey, "{\"a\":1}", 5, 7, 1700000000, &frame, &len)) << f.version;
    lines.push_back(std::string("unpack ") + f.name + " " + f.version + " " + kKey + " " + Hex(frame, len));
    Free(frame);
    lines.push_back(std::string("pack ") + f.name + " " + f.version + " " + kKey + " 9 {\"x\":\"y z\"}");
  }
  std::vector<std::string> answers = Python(lines);
  for (size_t i = 0; i < sizeof(kForms) / sizeof(kForms[0]); ++i) {
    const Form& f = kForms[i];
    EXPECT_EQ(answers[2 * i], f.packed) << f.version;
    int ret = 0;
    EXPECT_EQ(Parse(f.channel, f.version, Bytes(answers[2 * i + 1]), &ret), "{\"x\":\"y z\"}") << f.version;
    EXPECT_EQ(ret, 0);
  }
}

TEST(ComProtocol, DamagedFramesAndLengths) {
  sdktest::EnsureBase();
  std::vector<std::string> made = Python({std::string("pack mqtt 2.2 ") + kKey + " 3 {\"k\":2}",
                                          std::string("pack mqtt 2.1 ") + kKey + " 1 {\"k\":2}",
                                          std::string("pack lan 3.3 ") + kKey + " 1 {\"k\":3}xyz"});
  // Form B with one flipped CRC bit: refused on MQTT before decryption; LAN
  // frames carry no CRC and are decrypted.
  std::vector<uint8_t> b = Bytes(made[0]);
  b[5] ^= 0x01;
  int ret = 0;
  Parse(COM_CHANNEL_MQTT, "2.2", b, &ret);
  EXPECT_EQ(ret, COM_ERR_CRC);
  EXPECT_EQ(Parse(COM_CHANNEL_LAN, "3.3", b, &ret), "{\"k\":2}");
  EXPECT_EQ(ret, 0);
  // A "2.1" frame met while the device speaks "2.2" is read as form B.
  std::vector<uint8_t> a = Bytes(made[1]);
  Parse(COM_CHANNEL_MQTT, "2.2", a, &ret);
  EXPECT_EQ(ret, COM_ERR_CRC);
  // Form A with one changed Base64 character.
  a[25] = a[25] == 'A' ? 'B' : 'A';
  Parse(COM_CHANNEL_MQTT, "2.1", a, &ret);
  EXPECT_NE(ret, 0);
  // 14 bytes are refused; 15 reach the parser of the form.
  std::vector<uint8_t> short14(14, '2'), short15(15, 0);
  Parse(COM_CHANNEL_LAN, "3.3", short14, &ret);
  EXPECT_EQ(ret, -2);
  Parse(COM_CHANNEL_LAN, "3.3", short15, &ret);
  EXPECT_NE(ret, -2);
  EXPECT_NE(ret, 0);
  // A form A frame that ends inside its 16-byte signature (the version and
  // signature alone take 19 bytes): refused, nothing read past its end.
  for (size_t n : {15u, 16u, 18u}) {
    std::vector<uint8_t> cut(a.begin(), a.begin() + static_cast<long>(n));
    Parse(COM_CHANNEL_MQTT, "2.1", cut, &ret);
    EXPECT_EQ(ret, -2) << n;
  }
  // Bytes after the last "}" are cut off.
  std::vector<uint8_t> tail = Bytes(made[2]);
  EXPECT_EQ(Parse(COM_CHANNEL_LAN, "3.3", tail, &ret), "{\"k\":3}");
  // Channels and versions the device does not speak.
  uint8_t* frame = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(-1, com_pack(2, "2.2", kKey, "{}", 1, 1, 1, &frame, &len));
  EXPECT_EQ(-1, com_pack(COM_CHANNEL_LAN, "2.2", kKey, "{}", 1, 1, 1, &frame, &len));
  EXPECT_EQ(-1, com_pack(COM_CHANNEL_LAN, "3.3", kKey, "no brace", 1, 1, 1, &frame, &len));
}

}  // namespace

#include "orvi_base/crypto/uni_crc.h"
#include "orvi_iot_sdk/lan/lan_ap_cfg.h"

namespace {

// An app-to-device envelope: prefix, number, command, L, payload, CRC, suffix.
std::vector<uint8_t> Envelope(const std::string& payload, uint32_t l_delta = 0) {
  std::vector<uint8_t> f;
  auto put = [&f](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(v >> s));
  };
  put(0x000055AA);
  put(4);
  put(7);
  put(static_cast<uint32_t>(payload.size() + 8 + l_delta));
  f.insert(f.end(), payload.begin(), payload.end());
  put(uni_crc32(f.data(), f.size()));
  put(0x0000AA55);
  return f;
}

TEST(LanFrame, EnvelopesAreSplitOnlyWithinTheBytesReceived) {
  sdktest::EnsureBase();
  LanFrameIn in;
  std::vector<uint8_t> good = Envelope("{\"dps\":{}}");
  ASSERT_EQ(0, lan_frame_split(good.data(), static_cast<uint32_t>(good.size()), &in));
  EXPECT_EQ(in.seq, 4u);
  EXPECT_EQ(in.cmd, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.payload), in.len), "{\"dps\":{}}");
  std::vector<uint8_t> past_end = Envelope("{}", 100);
  std::vector<uint8_t> below_eight = good;
  below_eight[15] = 7;
  std::vector<uint8_t> bad_crc = good;
  bad_crc[good.size() - 6] ^= 1;
  std::vector<uint8_t> bad_suffix = good;
  bad_suffix.back() = 0x56;
  for (const auto& frame : {past_end, below_eight, bad_crc, bad_suffix}) {
    EXPECT_EQ(-1, lan_frame_split(frame.data(), static_cast<uint32_t>(frame.size()), &in));
  }
  EXPECT_EQ(-1, lan_frame_split(good.data(), 23, &in));
  // A frame cut short by the receiver.
  EXPECT_EQ(-1, lan_frame_split(good.data(), static_cast<uint32_t>(good.size() - 1), &in));
}

}  // namespace
