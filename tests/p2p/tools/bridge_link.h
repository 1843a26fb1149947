// A library instance's link to the signalling bridge (signaling_bridge.py):
// a UDP socket registered under the local id; what the
// library sends goes to the bridge, what the bridge forwards is handed to
// orvi_p2p_rtc_set_signaling. Test code only.
#pragma once

#include <string>
#include <vector>

// Starts the library as a device named local_id whose signalling goes out
// through this link and that lets every viewer in (4 channels, 4 sessions,
// 2000 kbit/s video): orvi_p2p_rtc_init's result.
int BridgeLinkInitDevice(const char* local_id);

// Registers with the bridge on its port (on loopback, or at bridge_host) and
// starts the receiving thread; false when the bridge does not answer.
bool BridgeLinkStart(const std::string& local_id, int bridge_port, const std::string& bridge_host = "127.0.0.1");
void BridgeLinkStop();
// The signalling-out callback of RtcOptions ("mqtt" and "lan" alike).
int BridgeLinkSend(const char* to, const char* msg, int len);
// Every message the library sent, in order.
std::vector<std::string> BridgeLinkSent();
// The header "sessionid" of the first message of the type sent (for any
// session when session_id is empty); empty when none was sent.
std::string BridgeLinkFind(const std::string& type, const std::string& session_id = "");
bool BridgeLinkHasSent(const std::string& type, const std::string& session_id = "");
// The "close_reason" of the "disconnect" sent (waiting up to timeout_ms), or -1.
int BridgeLinkCloseReason(const std::string& session_id = "", int timeout_ms = 20000);
