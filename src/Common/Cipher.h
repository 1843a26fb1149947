// Packet cipher and check of the monitor protocol and the floor bus: DES-CBC
// with the configured key and IV, AES-128-CBC with a caller's key, and the XOR
// check byte of a deciphered frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

// DES key and IV of the monitor protocol. They are settings so that a unit can
// be re-keyed; the defaults are what every indoor monitor speaks.
struct PacketCipherSetting {
  uint8_t des_key[8];
  uint8_t des_iv[8];
};

// "/DeviceInfo/PacketCipher.conf": lines "DesKey=<16 hex digits>" and
// "DesIV=<16 hex digits>"; a missing file or key keeps the default.
constexpr const char* kPacketCipherFile = "/DeviceInfo/PacketCipher.conf";

void SetPacketCipherDefaults(PacketCipherSetting* setting);
// Reads the settings file; 0, or -1 when a value in it was refused (the
// default is kept for that value).
int LoadPacketCipherSetting();
PacketCipherSetting GetPacketCipherSetting();

// CBC over length bytes with a fresh copy of the IV on every call; length must
// be a multiple of 8 (DES) or 16 (AES). Input and output may be the same buffer.
// 1 on success, 0 for a missing pointer, a refused length or a cipher failure.
int Cipher_DesEncrypt(const uint8_t* input, uint8_t* output, size_t length);
int Cipher_DesDecrypt(const uint8_t* input, uint8_t* output, size_t length);
// AES-128-CBC with a 16-byte key and a zero IV.
int Cipher_AesEncrypt(const uint8_t* input, const uint8_t* key, uint8_t* output, size_t length);
int Cipher_AesDecrypt(const uint8_t* input, const uint8_t* key, uint8_t* output, size_t length);

// XOR of the bytes.
uint8_t CalcXorCheck(const uint8_t* data, size_t length);
// Check of a deciphered frame of length bytes: 0 when the marks and the check
// byte are right and the frame holds its whole body, -1 otherwise.
int CheckXorPacket(const uint8_t* frame, size_t length);
