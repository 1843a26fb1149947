// A simulated board for the board-layer tests: a fresh root with the shift
// register, the output lines exported, and readers of the GPIO journal and the
// shift register's output words.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Common/CustomerConfig.h"
#include "Peripheral/Peripheral.h"
#include "TestRoot.h"

// The board's output table: the lock, and the second relay (gate or ring bell).
constexpr int kLockGpio = 34;
constexpr int kGateGpio = 31;
inline const OutputDevice kBoardOutputs[] = {
    {kOutputLock, kLockGpio}, {kOutputGate, kGateGpio}, {kOutputRingBell, kGateGpio}};

struct BoardFixture {
  TestRoot root;

  BoardFixture() {
    root.WriteFile("/dev/74HC595", "");
    for (int gpio : {31, 34, 17, 36, 37, 78, 79, 81}) {
      GPIO_Export(gpio);
      GPIO_SetDirection(gpio, 1);
    }
    HWVersionInit(kBoardOutputs, 3);
    HC595_Init();
  }

  // Sets the presence flags of the gate and the ring bell, and the relay type.
  void Relays(int gate, int ring_bell, uint32_t relay_type) {
    uint8_t flags[6] = {1, static_cast<uint8_t>(gate), static_cast<uint8_t>(ring_bell), 1, 0, 0};
    Per_SetBoardFlags(flags);
    GetCustomerConfig()->relay_type = relay_type;
  }

  // An input line's level, as a key or sensor sets it.
  void Level(int gpio, int level) const {
    root.WriteFile("/sys/class/gpio/gpio" + std::to_string(gpio) + "/value", std::to_string(level) + "\n");
  }

  // The values written to a GPIO, in order.
  std::vector<int> Writes(int gpio) const {
    std::vector<int> values;
    std::string prefix = "gpio" + std::to_string(gpio) + " ";
    for (const std::string& line : root.Journal("gpio.log")) {
      if (line.compare(0, prefix.size(), prefix) == 0 && line.find("direction") == std::string::npos) {
        values.push_back(atoi(line.c_str() + prefix.size()));
      }
    }
    return values;
  }

  // The level a GPIO was last set to (-1 when never written).
  int Last(int gpio) const {
    std::vector<int> values = Writes(gpio);
    return values.empty() ? -1 : values.back();
  }

  // Forgets the journal so far.
  void ClearJournal() const { root.WriteFile("/sim/gpio.log", ""); }

  // Output words written to the shift register, in order.
  std::vector<unsigned> Words() const {
    std::vector<unsigned> words;
    for (const std::string& line : root.Record("/dev/74HC595")) {
      unsigned low = 0, high = 0;
      if (sscanf(line.c_str(), "ioctl 0xc0014802 %x %x", &low, &high) == 2) words.push_back(low | high << 8);
    }
    return words;
  }

  // A beep file: a WAV header and a 1 kHz tone of the given samples at 8000 Hz.
  void WriteBeep(const std::string& name, int samples = 800) const {
    std::string data;
    auto le16 = [&data](unsigned v) { data += static_cast<char>(v & 0xFF), data += static_cast<char>(v >> 8 & 0xFF); };
    auto le32 = [&](unsigned v) { le16(v & 0xFFFF), le16(v >> 16); };
    data += "RIFF";
    le32(36 + samples * 2);
    data += "WAVEfmt ";
    le32(16), le16(1), le16(1), le32(8000), le32(16000), le16(2), le16(16);
    data += "data";
    le32(samples * 2);
    for (int i = 0; i < samples; ++i) le16(static_cast<uint16_t>(static_cast<int16_t>(12000 * sin(i * 0.785398))));
    root.WriteFile("/customer/res/" + name + ".wav", data);
  }

  unsigned LastWord() const {
    std::vector<unsigned> words = Words();
    return words.empty() ? 0 : words.back();
  }
};
