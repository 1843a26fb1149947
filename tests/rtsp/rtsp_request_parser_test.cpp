// Request parsing: what ffmpeg, GStreamer and VLC send, broken requests,
// requests in pieces and in a row, and the in-band data between them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/RtspRequestParser.h"

using namespace rtsp;

namespace {

// Fields the test compares for one parser case: ip, port and suffix are checked on every success,
// mode and channel only for SETUP, and session only when it is not zero.
struct Expect {
  const char* name;
  std::string text;
  bool ok;  // false: a bad request, answered 400
  RtspMethod method;
  uint32_t cseq;
  std::string ip = "";
  uint16_t port = 0;
  std::string suffix = "";
  // Values the cases use: 1 for interleaved TCP (channels checked), 2 for UDP unicast (ports
  // checked), 3 for the multicast case, and 0 for transports that get 461.
  uint32_t mode = 0;
  uint16_t first = 0, second = 0;  // interleaved channels or client ports
  uint32_t session = 0;
  // The index taken from a trailing trackN in the URL, for example 1 for …/track1, and 0 where
  // there is none.
  uint32_t channel = 0;
};

// ASSERT inside a void helper returns only from the helper, so the calling test keeps running
// after a failed append.
void Feed(BufferReader& buffer, const std::string& text) {
  ASSERT_TRUE(buffer.Append(text.data(), static_cast<uint32_t>(text.size())));
}

const std::string kUa = "User-Agent: Lavf59.27.100\r\n";
// The extra Date line checks that unknown header lines are skipped.
const std::string kGst = "User-Agent: GStreamer/1.22.0\r\nDate: Thu, 11 Jan 2024 10:00:00 GMT\r\n";
const std::string kVlc = "User-Agent: LibVLC/3.0.18 (LIVE555 Streaming Media v2016.11.28)\r\n";

}  // namespace

TEST(RtspRequestParser, RequestsOfRealClientsAndBrokenOnes) {
  // A URL without a port gives 554; the suffix keeps everything after the host's slash, including
  // a trailing slash; a Transport list uses its first entry; header names are matched regardless
  // of case.
  const Expect cases[] = {
      // ffmpeg
      {"ffmpeg OPTIONS", "OPTIONS rtsp://192.168.1.10:554/01/main RTSP/1.0\r\nCSeq: 1\r\n" + kUa + "\r\n",
       true, OPTIONS, 1, "192.168.1.10", 554, "01/main"},
      {"ffmpeg DESCRIBE", "DESCRIBE rtsp://192.168.1.10/01/main RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 2\r\n" + kUa + "\r\n",
       true, DESCRIBE, 2, "192.168.1.10", 554, "01/main"},
      {"ffmpeg SETUP udp", "SETUP rtsp://192.168.1.10:8554/01/sub/track0 RTSP/1.0\r\nTransport: RTP/AVP/UDP;unicast;client_port=22254-22255\r\nCSeq: 3\r\n" + kUa + "\r\n",
       true, SETUP, 3, "192.168.1.10", 8554, "01/sub/track0", 2, 22254, 22255, 0, 0},
      {"ffmpeg SETUP tcp track1", "SETUP rtsp://192.168.1.10/01/main/track1 RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nCSeq: 4\r\n" + kUa + "Session: 4660\r\n\r\n",
       true, SETUP, 4, "192.168.1.10", 554, "01/main/track1", 1, 2, 3, 4660, 1},
      {"ffmpeg PLAY", "PLAY rtsp://192.168.1.10/01/main RTSP/1.0\r\nRange: npt=0.000-\r\nCSeq: 5\r\n" + kUa + "Session: 4660\r\n\r\n",
       true, PLAY, 5, "192.168.1.10", 554, "01/main", 0, 0, 0, 4660},
      {"ffmpeg TEARDOWN", "TEARDOWN rtsp://192.168.1.10/01/main RTSP/1.0\r\nCSeq: 6\r\n" + kUa + "Session: 4660\r\n\r\n",
       true, TEARDOWN, 6, "192.168.1.10", 554, "01/main", 0, 0, 0, 4660},
      // GStreamer
      {"gst OPTIONS", "OPTIONS rtsp://10.0.0.2:554/01/main RTSP/1.0\r\nCSeq: 1\r\n" + kGst + "\r\n",
       true, OPTIONS, 1, "10.0.0.2", 554, "01/main"},
      {"gst DESCRIBE", "DESCRIBE rtsp://10.0.0.2:554/01/main RTSP/1.0\r\nCSeq: 2\r\n" + kGst + "Accept: application/sdp\r\n\r\n",
       true, DESCRIBE, 2, "10.0.0.2", 554, "01/main"},
      {"gst SETUP udp", "SETUP rtsp://10.0.0.2:554/01/main/track0 RTSP/1.0\r\nCSeq: 3\r\n" + kGst + "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n\r\n",
       true, SETUP, 3, "10.0.0.2", 554, "01/main/track0", 2, 40000, 40001},
      {"gst SETUP list", "SETUP rtsp://10.0.0.2/01/main/track0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1,RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
       true, SETUP, 3, "10.0.0.2", 554, "01/main/track0", 1, 0, 1},
      {"gst PLAY", "PLAY rtsp://10.0.0.2:554/01/main/ RTSP/1.0\r\nCSeq: 5\r\n" + kGst + "Range: npt=0-\r\nSession: 1234;timeout=60\r\n\r\n",
       true, PLAY, 5, "10.0.0.2", 554, "01/main/", 0, 0, 0, 1234},
      {"gst GET_PARAMETER", "GET_PARAMETER rtsp://10.0.0.2:554/01/main/ RTSP/1.0\r\nCSeq: 6\r\n" + kGst + "Session: 1234\r\n\r\n",
       true, GET_PARAMETER, 6, "10.0.0.2", 554, "01/main/", 0, 0, 0, 1234},
      // VLC (LIVE555)
      {"vlc OPTIONS", "OPTIONS rtsp://192.168.1.10:554/c0ffee-MainStream RTSP/1.0\r\nCSeq: 2\r\n" + kVlc + "\r\n",
       true, OPTIONS, 2, "192.168.1.10", 554, "c0ffee-MainStream"},
      {"vlc DESCRIBE", "DESCRIBE rtsp://192.168.1.10:554/c0ffee-MainStream RTSP/1.0\r\nCSeq: 3\r\n" + kVlc + "Accept: application/sdp\r\n\r\n",
       true, DESCRIBE, 3, "192.168.1.10", 554, "c0ffee-MainStream"},
      {"vlc SETUP", "SETUP rtsp://192.168.1.10:554/c0ffee-MainStream/track1 RTSP/1.0\r\nCSeq: 5\r\n" + kVlc + "Transport: RTP/AVP;unicast;client_port=51234-51235\r\nSession: 7\r\n\r\n",
       true, SETUP, 5, "192.168.1.10", 554, "c0ffee-MainStream/track1", 2, 51234, 51235, 7, 1},
      {"vlc SETUP multicast", "SETUP rtsp://192.168.1.10/s/track0 RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP;multicast;port=5000-5001\r\n\r\n",
       true, SETUP, 5, "192.168.1.10", 554, "s/track0", 3},
      {"vlc SET_PARAMETER with body", "SET_PARAMETER rtsp://192.168.1.10/s RTSP/1.0\r\nCSeq: 9\r\nContent-Type: text/parameters\r\nContent-Length: 10\r\n\r\nbarparam\r\n",
       true, SET_PARAMETER, 9, "192.168.1.10", 554, "s"},
      {"lower-case header names", "OPTIONS rtsp://h/s RTSP/1.0\r\ncseq: 11\r\n\r\n", true, OPTIONS, 11, "h", 554, "s"},
      // Answered, but with 461: a transport we do not serve.
      {"raw transport", "SETUP rtsp://h/s/track0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RAW/RAW/UDP;unicast;client_port=1-2\r\n\r\n",
       true, SETUP, 3, "h", 554, "s/track0", 0},
      {"tcp without channels", "SETUP rtsp://h/s RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast\r\n\r\n",
       true, SETUP, 3, "h", 554, "s", 0},
      // Broken: answered 400 with their CSeq.
      {"no CSeq", "OPTIONS rtsp://h/s RTSP/1.0\r\n" + kUa + "\r\n", false, OPTIONS, 0},
      {"DESCRIBE without Accept", "DESCRIBE rtsp://h/s RTSP/1.0\r\nCSeq: 2\r\n\r\n", false, DESCRIBE, 2},
      {"PLAY without Session", "PLAY rtsp://h/s RTSP/1.0\r\nCSeq: 4\r\n\r\n", false, PLAY, 4},
      {"SETUP without Transport", "SETUP rtsp://h/s/track0 RTSP/1.0\r\nCSeq: 3\r\n\r\n", false, SETUP, 3},
      {"unknown method", "PAUSE rtsp://h/s RTSP/1.0\r\nCSeq: 7\r\nSession: 1\r\n\r\n", false, NONE, 7},
      {"not an rtsp url", "OPTIONS http://h/s RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, NONE, 1},
      {"OPTIONS star", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, NONE, 1},
      {"url without path", "OPTIONS rtsp://h:554 RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, NONE, 1},
      {"two fields", "OPTIONS rtsp://h/s\r\nCSeq: 8\r\n\r\n", false, NONE, 8},
      {"garbage", "\x01\x02garbage\r\n\r\n", false, NONE, 0},
      {"long host", "OPTIONS rtsp://" + std::string(64, 'h') + "/s RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, NONE, 1},
      {"long suffix", "OPTIONS rtsp://h/" + std::string(64, 's') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, NONE, 1},
      {"long url", "OPTIONS rtsp://h/" + std::string(600, 's') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", false, NONE, 1},
      {"huge body", "SET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 12\r\nContent-Length: 99999999\r\n\r\n", false, SET_PARAMETER, 12},
  };
  for (const Expect& c : cases) {
    SCOPED_TRACE(c.name);
    BufferReader buffer;
    Feed(buffer, c.text);
    RtspRequestParser parser;
    bool ok = parser.ParseRequest(buffer);
    EXPECT_EQ(ok, c.ok);
    // The whole text is always consumed, whether or not it parses, so one bad request cannot block
    // what follows it.
    EXPECT_EQ(buffer.ReadableBytes(), 0u);  // the request is consumed whole either way
    // Even broken requests report their CSeq so the 400 can repeat it; the value is 0 where no
    // CSeq line is read.
    EXPECT_EQ(parser.GetCSeq(), c.cseq);
    if (!c.ok) {
      EXPECT_FALSE(parser.GotRequest());
      // NONE means the method is not checked: either it is unknown or the request line was refused
      // before a method was kept.
      if (c.method != NONE) {
        EXPECT_EQ(parser.GetMethod(), c.method);
      }
      continue;
    }
    ASSERT_TRUE(parser.GotRequest());
    EXPECT_EQ(parser.GetMethod(), c.method);
    EXPECT_EQ(parser.GetIp(), c.ip);
    EXPECT_EQ(parser.GetPort(), c.port);
    EXPECT_EQ(parser.GetRtspUrlSuffix(), c.suffix);
    if (c.method == SETUP) {
      EXPECT_EQ(parser.GetTransportMode(), c.mode);
      EXPECT_EQ(parser.GetChannel(), c.channel);
      if (c.mode == 1) {
        EXPECT_EQ(parser.GetRtpChannel(), c.first);
        EXPECT_EQ(parser.GetRtcpChannel(), c.second);
      } else if (c.mode == 2) {
        EXPECT_EQ(parser.GetRtpPort(), c.first);
        EXPECT_EQ(parser.GetRtcpPort(), c.second);
      }
    }
    if (c.session != 0) {
      EXPECT_TRUE(parser.HasSession());
      EXPECT_EQ(parser.GetSession(), c.session);
    }
    // Parsed again without a reset: the buffer is emptied, nothing else.
    Feed(buffer, "junk");
    EXPECT_TRUE(parser.ParseRequest(buffer));
    EXPECT_EQ(buffer.ReadableBytes(), 0u);
  }
}

// The digest response and uri are read in any order, with or without spaces after commas, and a
// uri may contain a space; a response that is not 32 characters long, like "abc", gives empty
// values, and so do Basic and unrelated headers; none of these makes the request fail.
TEST(RtspRequestParser, DigestAuthorizationFields) {
  const std::string response(32, 'a');
  struct Case {
    std::string header;
    std::string response;
    std::string uri;
  };
  const Case cases[] = {
      {"Authorization: Digest username=\"admin\", realm=\"r\", nonce=\"n\", uri=\"rtsp://h/01/main\", response=\"" + response + "\"",
       response, "rtsp://h/01/main"},
      {"Authorization: Digest response=\"" + response + "\",uri=\"rtsp://h:554/x y\",username=\"a\"", response,
       "rtsp://h:554/x y"},
      {"Authorization: Digest username=\"admin\", uri=\"rtsp://h/s\", response=\"abc\"", "", ""},
      {"Authorization: Basic YWRtaW46cGFzcw==", "", ""},
      {"X-Other: 1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    BufferReader buffer;
    Feed(buffer, "DESCRIBE rtsp://h/s RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n" + c.header + "\r\n\r\n");
    RtspRequestParser parser;
    ASSERT_TRUE(parser.ParseRequest(buffer));
    ASSERT_TRUE(parser.GotRequest());
    EXPECT_EQ(parser.GetAuthResponse(), c.response);
    EXPECT_EQ(parser.GetAuthUri(), c.uri);
  }
}

TEST(RtspRequestParser, RequestArrivingByteByByte) {
  const std::string text =
      "SETUP rtsp://10.0.0.2/01/main/track0 RTSP/1.0\r\nCSeq: 3\r\n"
      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
  BufferReader buffer;
  RtspRequestParser parser;
  // Each single byte leaves the call successful, and GotRequest becomes true only with the final
  // line feed of the blank line.
  for (size_t i = 0; i < text.size(); ++i) {
    Feed(buffer, text.substr(i, 1));
    ASSERT_TRUE(parser.ParseRequest(buffer)) << i;
    EXPECT_EQ(parser.GotRequest(), i + 1 == text.size()) << i;
  }
  EXPECT_EQ(parser.GetTransportMode(), 1u);
}

TEST(RtspRequestParser, RequestsInARowAndDataBetweenThem) {
  BufferReader buffer;
  // The buffer holds two requests with a stray line end and the in-band key-frame line between
  // them, and then an interleaved frame: '$', channel 0, a two-byte length of 4, and four payload
  // bytes.
  Feed(buffer,
       "OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 1\r\n\r\n"
       "\r\n"                  // a stray line end
       "Force IFrame\r\n"      // the in-band key-frame request
       "GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 2\r\nSession: 5\r\n\r\n");
  // The explicit length 8 keeps the embedded zero bytes, which would otherwise end the string
  // early.
  Feed(buffer, std::string("$\x00\x00\x04" "abcd", 8));
  RtspRequestParser parser;
  ASSERT_TRUE(parser.ParseRequest(buffer));
  ASSERT_TRUE(parser.GotRequest());
  EXPECT_EQ(parser.GetMethod(), OPTIONS);
  // Reset clears the finished request; the next call skips the stray line end and the key-frame
  // line and parses GET_PARAMETER.
  parser.Reset();
  ASSERT_TRUE(parser.ParseRequest(buffer));
  ASSERT_TRUE(parser.GotRequest());
  EXPECT_EQ(parser.GetMethod(), GET_PARAMETER);
  EXPECT_EQ(parser.GetCSeq(), 2u);
  parser.Reset();
  // A leading '$' reports RTCP, gives no request and leaves all 8 bytes unread.
  ASSERT_TRUE(parser.ParseRequest(buffer));
  EXPECT_FALSE(parser.GotRequest());
  EXPECT_EQ(parser.GetMethod(), RTCP);
  EXPECT_EQ(buffer.ReadableBytes(), 8u);  // left for the connection
  buffer.RetrieveAll();
  Feed(buffer, "#talk");
  parser.Reset();
  // A leading '#' reports talk-back and also leaves the data, all 5 bytes of it, unread.
  ASSERT_TRUE(parser.ParseRequest(buffer));
  EXPECT_EQ(parser.GetMethod(), TALKBACK);
  EXPECT_EQ(buffer.ReadableBytes(), 5u);
}

// Only the bad line goes (with the header lines right behind it, whose CSeq
// the 400 carries): what follows it in the same read is read as usual.
TEST(RtspRequestParser, AfterABadLineTheNextRequestOrFrameIsRead) {
  const std::string options = "OPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 9\r\n\r\n";
  const std::string frame = std::string("#\x7f\0\0\x01\0\x02\x80", 8);
  struct Case {
    const char* name;
    std::string junk;
    uint32_t bad_cseq;
    std::string next;
    RtspMethod next_method;
  };
  // bad_cseq is 0 for plain junk lines and 21 where the PAUSE header lines in the same read carry
  // a CSeq.
  const Case cases[] = {
      {"junk line, request", "hello\r\n", 0, options, OPTIONS},
      {"junk line, talk-back", "hello\r\n", 0, frame, TALKBACK},
      {"junk line, interleaved", "hello\r\n", 0, std::string("$\0\0\x04" "abcd", 8), RTCP},
      {"unknown method with headers, request", "PAUSE rtsp://h/s RTSP/1.0\r\nCSeq: 21\r\nSession: 1\r\n",
       21, options, OPTIONS},
      {"unknown method with headers, talk-back", "PAUSE rtsp://h/s RTSP/1.0\r\nCSeq: 21\r\n", 21, frame,
       TALKBACK},
      {"two junk lines, request", "hello\r\nworld\r\n", 0, options, OPTIONS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferReader buffer;
    Feed(buffer, c.junk + c.next);
    RtspRequestParser parser;
    // The junk is refused first, and its CSeq, if it has one, is kept for the 400.
    EXPECT_FALSE(parser.ParseRequest(buffer));
    EXPECT_EQ(parser.GetCSeq(), c.bad_cseq);
    parser.Reset();
    bool ok = parser.ParseRequest(buffer);
    if (!ok) {  // the second junk line: its own 400
      parser.Reset();
      ok = parser.ParseRequest(buffer);
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(parser.GetMethod(), c.next_method);
    if (c.next_method == OPTIONS) {
      EXPECT_TRUE(parser.GotRequest());
      EXPECT_EQ(parser.GetCSeq(), 9u);
      EXPECT_EQ(buffer.ReadableBytes(), 0u);
    } else {
      EXPECT_EQ(buffer.ReadableBytes(), c.next.size());  // left whole for the connection
    }
  }
}

// The header lines of a bad request that come in later reads are dropped
// without another answer; the request after them is served.
TEST(RtspRequestParser, BadRequestHeadersInLaterReadsAreDropped) {
  // A bad request line that arrives alone is refused and drained at once; its header lines in
  // later reads return true with no request, the blank line ends them, and the next OPTIONS is
  // parsed with CSeq 22.
  BufferReader buffer;
  RtspRequestParser parser;
  Feed(buffer, "PAUSE rtsp://h/s RTSP/1.0\r\n");
  EXPECT_FALSE(parser.ParseRequest(buffer));  // answered at once
  EXPECT_EQ(buffer.ReadableBytes(), 0u);
  parser.Reset();
  Feed(buffer, "CSeq: 21\r\n");
  EXPECT_TRUE(parser.ParseRequest(buffer));
  EXPECT_FALSE(parser.GotRequest());
  Feed(buffer, "Sess");
  EXPECT_TRUE(parser.ParseRequest(buffer));
  Feed(buffer, "ion: 3\r\n\r\nOPTIONS rtsp://h/s RTSP/1.0\r\nCSeq: 22\r\n\r\n");
  ASSERT_TRUE(parser.ParseRequest(buffer));
  ASSERT_TRUE(parser.GotRequest());
  EXPECT_EQ(parser.GetCSeq(), 22u);
}

// A key-frame line without its line end stays whole in the buffer (12 bytes) until "\r\n" arrives,
// and then all 14 bytes go without reporting a request.
TEST(RtspRequestParser, UnfinishedForceIFrameWaits) {
  BufferReader buffer;
  RtspRequestParser parser;
  Feed(buffer, "Force IFrame");
  EXPECT_TRUE(parser.ParseRequest(buffer));
  EXPECT_EQ(buffer.ReadableBytes(), 12u);
  Feed(buffer, "\r\n");
  EXPECT_TRUE(parser.ParseRequest(buffer));
  EXPECT_EQ(buffer.ReadableBytes(), 0u);
  EXPECT_FALSE(parser.GotRequest());
}
