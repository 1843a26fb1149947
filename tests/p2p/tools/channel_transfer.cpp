// Channel transfers through the public calls.
#include "channel_transfer.h"

#include <chrono>
#include <thread>

#include "WaitUntil.h"
#include "orvi_p2p_rtc.h"
#include "test_path.h"

// Runs a writer thread and a reader thread for each channel of handle at the same time, and
// returns one result per channel after joining them all. Writers send TestPattern(seed, send_base
// + ch) of size bytes, and readers collect size bytes and hash them. All threads share one
// deadline, and after it a timeout counts as an error.
std::vector<ChannelResult> RunChannelTransfer(int handle, int channels, uint32_t seed, uint32_t send_base,
                                              size_t size) {
  // Each channel's pair writes only its own slot: the writer sets write_error and the reader sets
  // the other fields, so no lock is needed.
  std::vector<ChannelResult> results(static_cast<size_t>(channels));
  std::vector<std::thread> threads;
  // A stalled transfer ends the test instead of hanging it; a crowded
  // machine (the test time scale) gets longer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledTestMs(150000));
  auto late = [deadline] { return std::chrono::steady_clock::now() > deadline; };
  for (int ch = 0; ch < channels; ++ch) {
    threads.emplace_back([=, &results, &late] {
      std::vector<uint8_t> data = TestPattern(seed, send_base + static_cast<uint32_t>(ch), size);
      size_t sent = 0;
      while (sent < size) {
        // Sends at most 8192 bytes per call with a 1000 ms wait. For example, size 20000 goes out
        // as 8192, 8192 and 3616, and a short count moves sent on by what was actually taken.
        int n = orvi_p2p_rtc_send(handle, ch, data.data() + sent, static_cast<int>(std::min<size_t>(8192, size - sent)),
                                  1000);
        // A timeout of -3 is retried until the deadline. After that it is stored as write_error,
        // as is a return of 0 or any other negative value.
        if (n == -3 && !late()) continue;  // no room within the second: try again
        if (n <= 0) {
          results[static_cast<size_t>(ch)].write_error = n;
          return;
        }
        sent += static_cast<size_t>(n);
      }
    });
    threads.emplace_back([=, &results, &late] {
      std::vector<uint8_t> got;
      got.reserve(size);
      std::vector<uint8_t> buf(4096);
      ChannelResult& r = results[static_cast<size_t>(ch)];
      while (got.size() < size) {
        int len = static_cast<int>(buf.size());
        int rc = orvi_p2p_rtc_recv(handle, ch, buf.data(), &len, 1000);
        // len goes in as the buffer's 4096-byte capacity and comes back as the number of bytes
        // read.
        if (rc == -3 && !late()) continue;
        if (rc != 0) {
          r.read_error = rc;
          break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + len);
      }
      // Also set after an error, so the hash then covers only the partial data.
      r.received = got.size();
      r.sha256 = Sha256Hex(got.data(), got.size());
    });
  }
  // All threads are joined before returning, so the captures of results and late by reference stay
  // valid.
  for (std::thread& t : threads) t.join();
  return results;
}
