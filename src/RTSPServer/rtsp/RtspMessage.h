// The server's answers, in their exact wording. Each formatter writes into
// buffer (cleared first) and returns the length, or 0 when the answer does not
// fit: a cut answer is never sent.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace rtsp {

// The printf-style formatter behind all of them, for the pusher's requests too.
__attribute__((format(printf, 3, 4))) int FormatMessage(char* buffer, size_t size,
                                                        const char* format, ...);

int BuildOptionsAnswer(char* buffer, size_t size, uint32_t cseq);
int BuildDescribeAnswer(char* buffer, size_t size, uint32_t cseq, const char* sdp);
// The same with a Content-Base header, against which clients resolve the
// tracks' relative control URLs (without it some take the parent folder).
int BuildDescribeAnswerWithBase(char* buffer, size_t size, uint32_t cseq, const char* base,
                                const char* sdp);
int BuildSetupTcpAnswer(char* buffer, size_t size, uint32_t cseq, uint16_t rtp_channel,
                        uint16_t rtcp_channel, uint32_t session);
int BuildSetupUdpAnswer(char* buffer, size_t size, uint32_t cseq, uint16_t client_rtp_port,
                        uint16_t client_rtcp_port, uint16_t server_rtp_port,
                        uint16_t server_rtcp_port, uint32_t session);
int BuildSetupMulticastAnswer(char* buffer, size_t size, uint32_t cseq, const char* destination,
                              const char* source, uint16_t port, uint32_t session);
int BuildPlayAnswer(char* buffer, size_t size, uint32_t cseq, uint32_t session);
// GET_PARAMETER and SET_PARAMETER.
int BuildParameterAnswer(char* buffer, size_t size, uint32_t cseq, uint32_t session);
int BuildTeardownAnswer(char* buffer, size_t size, uint32_t cseq, uint32_t session);
int BuildNotFoundAnswer(char* buffer, size_t size, uint32_t cseq);
int BuildServerErrorAnswer(char* buffer, size_t size, uint32_t cseq);
int BuildUnsupportedTransportAnswer(char* buffer, size_t size, uint32_t cseq);
int BuildUnauthorizedAnswer(char* buffer, size_t size, uint32_t cseq, const char* realm,
                            const char* nonce);
// A request that cannot be parsed; CSeq 0 when it carried none.
int BuildBadRequestAnswer(char* buffer, size_t size, uint32_t cseq);

}  // namespace rtsp
