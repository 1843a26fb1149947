// In-process register models of the i2c chips on the simulated board.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

class I2cChipModel {
 public:
  virtual ~I2cChipModel() = default;
  // One write message (register address first, then data).
  virtual int Write(const uint8_t* data, size_t len) = 0;
  // A write then a repeated-start read.
  virtual int WriteRead(const uint8_t* wdata, size_t wlen, uint8_t* rdata, size_t rlen) = 0;
};

// The chip at a bus and 7-bit address, or null when none is fitted. Which chips
// are fitted comes from "sim/board.ini" ([i2c] bus0=0x51,0x60 ...); without it
// bus 0 carries the PCF8563 clock (0x51) and the FM1288 voice processor (0x60).
// The QZ3107 audio module sits at 0x20.
I2cChipModel* HostI2cChip(int bus, int address);

// Whether a transfer to the chip whose first written byte is reg must fail
// (set by tests with Plat_I2cSetFault).
bool HostI2cFails(int bus, int address, int reg);
