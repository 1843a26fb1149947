// NAL scanners of the stream pump.
#include "Media/NalParse.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
// A unit: start code, header byte(s), then `body` bytes of filler.
std::vector<uint8_t> Unit(std::vector<uint8_t> header, size_t body) {
  std::vector<uint8_t> unit;
  unit.reserve(4 + header.size() + body);
  for (uint8_t byte : {0, 0, 0, 1}) unit.push_back(byte);
  for (uint8_t byte : header) unit.push_back(byte);
  for (size_t i = 0; i < body; ++i) unit.push_back(static_cast<uint8_t>(0x80 + i));
  return unit;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> units) {
  std::vector<uint8_t> joined;
  for (const auto& unit : units) joined.insert(joined.end(), unit.begin(), unit.end());
  return joined;
}

// (offset, length) of a found unit, or (-1, 0).
std::pair<long, uint32_t> Where(const std::vector<uint8_t>& packet, const uint8_t* unit, uint32_t length) {
  if (unit == nullptr) return {-1, 0};
  return {unit - packet.data(), length};
}
}  // namespace

TEST(NalParse, FindsEachUnitAndMeasuresItToTheNextStartCode) {
  const auto sps = Unit({0x67}, 10), pps = Unit({0x68}, 3), sei = Unit({0x06}, 5), idr = Unit({0x65}, 40);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    int result;
    std::pair<long, uint32_t> sps, pps, idr;
  };
  const Case cases[] = {
      {"sps pps idr", Join({sps, pps, idr}), 0, {0, 15}, {15, 8}, {23, 45}},
      // An extra unit ends the unit before it; it is not part of any.
      {"sei before the idr", Join({sps, pps, sei, idr}), 0, {0, 15}, {15, 8}, {33, 45}},
      {"no pps", Join({sps, idr}), -1, {0, 15}, {-1, 0}, {15, 45}},
      {"no idr", Join({sps, pps}), -1, {0, 15}, {15, 8}, {-1, 0}},
      {"p slice", Unit({0x41}, 20), -1, {-1, 0}, {-1, 0}, {-1, 0}},
      // A start code whose header byte lies beyond the end is not a unit.
      {"start code at the end", Join({sps, pps, idr, {0, 0, 0, 1}}), 0, {0, 15}, {15, 8}, {23, 49}},
      {"empty", {}, -1, {-1, 0}, {-1, 0}, {-1, 0}},
  };
  for (const Case& test : cases) {
    NalInfo info;
    EXPECT_EQ(ParseH264Nal(test.packet.data(), static_cast<uint32_t>(test.packet.size()), &info), test.result)
        << test.name;
    EXPECT_EQ(Where(test.packet, info.sps, info.sps_length), test.sps) << test.name;
    EXPECT_EQ(Where(test.packet, info.pps, info.pps_length), test.pps) << test.name;
    EXPECT_EQ(Where(test.packet, info.idr, info.idr_length), test.idr) << test.name;
    EXPECT_EQ(info.vps, nullptr) << test.name;
  }
}

TEST(NalParse, H265NeedsVpsSpsPpsAndTheIdr) {
  const auto vps = Unit({0x40, 0x01}, 6), sps = Unit({0x42, 0x01}, 20), pps = Unit({0x44, 0x01}, 2),
             idr = Unit({0x26, 0x01}, 30), p = Unit({0x02, 0x01}, 30);
  std::vector<uint8_t> packet = Join({vps, sps, pps, idr});
  NalInfo info;
  ASSERT_EQ(ParseH265Nal(packet.data(), static_cast<uint32_t>(packet.size()), &info), 0);
  EXPECT_EQ(Where(packet, info.vps, info.vps_length), (std::pair<long, uint32_t>{0, 12}));
  EXPECT_EQ(Where(packet, info.sps, info.sps_length), (std::pair<long, uint32_t>{12, 26}));
  EXPECT_EQ(Where(packet, info.pps, info.pps_length), (std::pair<long, uint32_t>{38, 8}));
  EXPECT_EQ(Where(packet, info.idr, info.idr_length), (std::pair<long, uint32_t>{46, 36}));
  // Without a VPS, or with a P slice in place of the IDR, the scan fails.
  packet = Join({sps, pps, idr});
  EXPECT_EQ(ParseH265Nal(packet.data(), static_cast<uint32_t>(packet.size()), &info), -1);
  packet = Join({vps, sps, pps, p});
  EXPECT_EQ(ParseH265Nal(packet.data(), static_cast<uint32_t>(packet.size()), &info), -1);
  // The H.264 scanner does not read H.265 types.
  packet = Join({vps, sps, pps, idr});
  EXPECT_EQ(ParseH264Nal(packet.data(), static_cast<uint32_t>(packet.size()), &info), -1);
}
