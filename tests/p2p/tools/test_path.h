// The test path: a UDP socket on 127.0.0.1 standing in for ICE behind the
// library's path interface (rtc/orvi_p2p_path.h). It announces its address
// as a host candidate and sends to the peer it learns from the peer's
// candidate (or first datagram), or to fixed ports: DTLS records to one,
// everything else to another. It can lose, delay (reorder) and corrupt
// datagrams, seeded. Test code only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct TestPathOptions {
  int loss_percent = 0;
  int reorder_percent = 0;  // datagrams held back 1..30 ms
  uint32_t seed = 1;
  int flip_datagram = -1;   // flips one byte of the n-th datagram of 200 bytes or more
  int dtls_port = 0;        // fixed peers (both set): no candidates needed
  int media_port = 0;
  // A stand-in for the UDP relay: bound to relay_port, sending to
  // relay_peer_port, connected at once (the relay pairs the two ends).
  int relay_port = 0;
  int relay_peer_port = 0;
};

// Registers the test path as the ICE path of every new session, and as
// the UDP relay path when relay ports are set.
void TestPathInstall(const TestPathOptions& options);
void TestPathUninstall();
// Datagrams corrupted so far, in this process.
int TestPathFlipped();

// Deterministic test data: the stream'th of a seed.
std::vector<uint8_t> TestPattern(uint32_t seed, uint32_t stream, size_t size);
std::string Sha256Hex(const uint8_t* data, size_t len);
