// A library instance's link to the signalling bridge (signaling_bridge.py):
// a UDP socket on 127.0.0.1 registered under the local id; what the
// library sends goes to the bridge, what the bridge forwards is handed to
// orvi_p2p_rtc_set_signaling. Test code only.
#pragma once

#include <string>
#include <vector>

// Registers with the bridge on its port and starts the receiving thread;
// false when the bridge does not answer.
bool BridgeLinkStart(const std::string& local_id, int bridge_port);
void BridgeLinkStop();
// The signalling-out callback of RtcOptions ("mqtt" and "lan" alike).
int BridgeLinkSend(const char* to, const char* msg, int len);
// Every message the library sent, in order.
std::vector<std::string> BridgeLinkSent();
