// The server's answers word for word, and the pusher's requests and its
// reading of a server's answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rtsp/BufferReader.h"
#include "rtsp/RtspClientState.h"
#include "rtsp/RtspMessage.h"

using namespace rtsp;

// Each case pairs one answer builder with the exact bytes it must write; every builder is then
// called again with a size equal to that answer's length, so a builder must have at least one byte
// beyond the text to succeed.
TEST(RtspMessage, AnswersWordForWord) {
  struct Case {
    const char* name;
    // Takes the buffer and its size and returns the number of bytes written, or 0 when the answer
    // does not fit.
    std::function<int(char*, size_t)> build;
    std::string expected;
  };
  // Session ids appear in decimal exactly as passed (4660 stays 4660), and the describe case's
  // Content-Length of 5 is the byte count of its body v, =, 0, CR, LF.
  const Case cases[] = {
      {"options", [](char* b, size_t s) { return BuildOptionsAnswer(b, s, 1); },
       "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY\r\n\r\n"},
      {"describe", [](char* b, size_t s) { return BuildDescribeAnswer(b, s, 2, "v=0\r\n"); },
       "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 5\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n"},
      {"setup tcp", [](char* b, size_t s) { return BuildSetupTcpAnswer(b, s, 3, 0, 1, 4660); },
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 4660\r\n\r\n"},
      {"setup udp", [](char* b, size_t s) { return BuildSetupUdpAnswer(b, s, 3, 6970, 6971, 40000, 40001, 7); },
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=6970-6971;server_port=40000-40001\r\nSession: 7\r\n\r\n"},
      {"setup multicast", [](char* b, size_t s) { return BuildSetupMulticastAnswer(b, s, 3, "232.0.1.9", "10.0.0.2", 5000, 7); },
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;multicast;destination=232.0.1.9;source=10.0.0.2;port=5000-0;ttl=255\r\nSession: 7\r\n\r\n"},
      {"play", [](char* b, size_t s) { return BuildPlayAnswer(b, s, 5, 7); },
       "RTSP/1.0 200 OK\r\nCSeq: 5\r\nRange: npt=0.000-\r\nSession: 7; timeout=60\r\n\r\n"},
      {"parameter", [](char* b, size_t s) { return BuildParameterAnswer(b, s, 6, 7); },
       "RTSP/1.0 200 OK\r\nCSeq: 6\r\nSession: 7\r\n\r\n"},
      {"teardown", [](char* b, size_t s) { return BuildTeardownAnswer(b, s, 8, 7); },
       "RTSP/1.0 200 OK\r\nCSeq: 8\r\nSession: 7\r\n\r\n"},
      {"not found", [](char* b, size_t s) { return BuildNotFoundAnswer(b, s, 2); },
       "RTSP/1.0 404 Stream Not Found\r\nCSeq: 2\r\n\r\n"},
      {"server error", [](char* b, size_t s) { return BuildServerErrorAnswer(b, s, 2); },
       "RTSP/1.0 500 Internal Server Error\r\nCSeq: 2\r\n\r\n"},
      {"bad transport", [](char* b, size_t s) { return BuildUnsupportedTransportAnswer(b, s, 3); },
       "RTSP/1.0 461 Unsupported transport\r\nCSeq: 3\r\n\r\n"},
      {"challenge", [](char* b, size_t s) { return BuildUnauthorizedAnswer(b, s, 2, "realm-1", "abc123"); },
       "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"realm-1\", nonce=\"abc123\"\r\n\r\n"},
      {"bad request", [](char* b, size_t s) { return BuildBadRequestAnswer(b, s, 0); },
       "RTSP/1.0 400 Bad Request\r\nCSeq: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    char buffer[2048];
    // The buffer starts out full of 'x' rather than zeros, so the compared bytes can only match if
    // the builder really wrote them.
    memset(buffer, 'x', sizeof(buffer));
    int length = c.build(buffer, sizeof(buffer));
    // A zero or negative length becomes an empty string, so a failing builder shows up as a text
    // mismatch instead of a negative size turned into a huge one.
    EXPECT_EQ(std::string(buffer, length > 0 ? static_cast<size_t>(length) : 0), c.expected) << c.name;
    // One byte short: nothing half-written comes back.
    char small[2048];
    // For the bad request answer the text is 37 bytes, so a 37-byte limit must give 0: the builder
    // needs the 38th byte as well.
    EXPECT_EQ(c.build(small, c.expected.size()), 0) << c.name;
    // The builder must leave an empty C string behind on failure, since small is never initialised
    // by the test itself.
    EXPECT_EQ(small[0], '\0') << c.name;
  }
}

// Drives the pusher-side client through OPTIONS, ANNOUNCE, SETUP and RECORD, and feeds it server
// answers that arrive split, back to back or refused.
TEST(RtspClientState, RequestSequenceAndAnswers) {
  RtspClientState client;
  // The URL is copied verbatim into each request line, and SETUP adds /track plus the track index
  // to it.
  client.SetUrl("rtsp://10.0.0.5:8554/live");
  client.SetUserAgent("doorpanel");
  char buffer[2048];
  int length = client.BuildOptionsRequest(buffer, sizeof(buffer));
  EXPECT_EQ(std::string(buffer, length),
            "OPTIONS rtsp://10.0.0.5:8554/live RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: doorpanel\r\n\r\n");
  // The client remembers the kind of the last request it built; the check is repeated after SETUP.
  EXPECT_EQ(client.GetLastRequest(), RtspClientState::kOptions);

  BufferReader input;
  // complete starts as true, so the next check proves the parser itself set it to false.
  bool complete = true;
  std::string partial = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n";
  input.Append(partial.data(), static_cast<uint32_t>(partial.size()));
  // A header block without its closing blank line is not an error: the call succeeds but reports
  // the answer as incomplete.
  EXPECT_TRUE(client.ParseResponse(input, &complete));
  EXPECT_FALSE(complete);
  std::string rest = "Session: 66334873;timeout=60\r\n\r\n";
  input.Append(rest.data(), static_cast<uint32_t>(rest.size()));
  // Once the rest arrives, the whole answer is consumed, and the session value stops at ';', so
  // timeout=60 is dropped and only 66334873 is kept.
  EXPECT_TRUE(client.ParseResponse(input, &complete));
  EXPECT_TRUE(complete);
  EXPECT_EQ(input.ReadableBytes(), 0u);
  EXPECT_EQ(client.GetSession(), "66334873");
  EXPECT_EQ(client.GetCSeq(), 1u);

  // The three requests here all carry CSeq 2, which is one past the answer parsed above, because
  // no answer is parsed between them.
  length = client.BuildAnnounceRequest(buffer, sizeof(buffer), "v=0\r\n");
  EXPECT_EQ(std::string(buffer, length),
            "ANNOUNCE rtsp://10.0.0.5:8554/live RTSP/1.0\r\nContent-Type: application/sdp\r\nCSeq: 2\r\n"
            "User-Agent: doorpanel\r\nSession: 66334873\r\nContent-Length: 5\r\n\r\nv=0\r\n");
  // Track index 1 gives the suffix /track1 and interleaved channels 2-3, that is, 2×1 and 2×1+1.
  length = client.BuildSetupTcpRequest(buffer, sizeof(buffer), 1);
  EXPECT_EQ(std::string(buffer, length),
            "SETUP rtsp://10.0.0.5:8554/live/track1 RTSP/1.0\r\n"
            "Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=2-3\r\nCSeq: 2\r\n"
            "User-Agent: doorpanel\r\nSession: 66334873\r\n\r\n");
  EXPECT_EQ(client.GetLastRequest(), RtspClientState::kSetup);
  // RECORD goes to the base URL without a track and asks for playback from time zero.
  length = client.BuildRecordRequest(buffer, sizeof(buffer));
  EXPECT_EQ(std::string(buffer, length),
            "RECORD rtsp://10.0.0.5:8554/live RTSP/1.0\r\nRange: npt=0.000-\r\nCSeq: 2\r\n"
            "User-Agent: doorpanel\r\nSession: 66334873\r\n\r\n");

  // An answer with a body is taken whole; a refusal fails.
  std::string with_body = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 4\r\n\r\nbody";
  // The Server header contains the text OK, so only the 401 status code can make this answer a
  // refusal.
  std::string refusal = "RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\nServer: OK-Server\r\n\r\n";
  input.Append(with_body.data(), static_cast<uint32_t>(with_body.size()));
  input.Append(refusal.data(), static_cast<uint32_t>(refusal.size()));
  // Both answers sit in the buffer, but one call takes only the first, using its Content-Length of
  // 4 to consume exactly the four bytes of body.
  EXPECT_TRUE(client.ParseResponse(input, &complete));
  EXPECT_TRUE(complete);
  EXPECT_EQ(client.GetCSeq(), 2u);
  // The refused answer fails, and its CSeq of 3 is not taken: the client keeps the 2 from the last
  // accepted answer.
  EXPECT_FALSE(client.ParseResponse(input, &complete));
  EXPECT_EQ(client.GetCSeq(), 2u);
}
