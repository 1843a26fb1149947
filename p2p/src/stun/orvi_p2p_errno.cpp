// The library's vocabulary for NAT-traversal errors, searched linearly.
#include "stun/orvi_p2p_errno.h"

#include <cstdio>

namespace {

// Maps each library error code to a message that ends with the code's own name. The table is
// scanned in order, so if two entries ever shared a code, the first one would win.
const struct {
  int code;
  const char* text;
} kErrors[] = {
    {ORVI_P2P_EINSTUNMSG, "Invalid STUN message (ORVI_P2P_EINSTUNMSG)"},
    {ORVI_P2P_EINSTUNMSGLEN, "Invalid STUN message length (ORVI_P2P_EINSTUNMSGLEN)"},
    {ORVI_P2P_EINSTUNMSGTYPE, "Invalid or unexpected STUN message type (ORVI_P2P_EINSTUNMSGTYPE)"},
    {ORVI_P2P_ESTUNTIMEDOUT, "STUN transaction has timed out (ORVI_P2P_ESTUNTIMEDOUT)"},
    {ORVI_P2P_ESTUNTOOMANYATTR, "Too many STUN attributes (ORVI_P2P_ESTUNTOOMANYATTR)"},
    {ORVI_P2P_ESTUNINATTRLEN, "Invalid STUN attribute length (ORVI_P2P_ESTUNINATTRLEN)"},
    {ORVI_P2P_ESTUNDUPATTR, "Found duplicate STUN attribute (ORVI_P2P_ESTUNDUPATTR)"},
    {ORVI_P2P_ESTUNFINGERPRINT, "STUN FINGERPRINT verification failed (ORVI_P2P_ESTUNFINGERPRINT)"},
    {ORVI_P2P_ESTUNMSGINTPOS, "Invalid STUN attribute after MESSAGE-INTEGRITY (ORVI_P2P_ESTUNMSGINTPOS)"},
    {ORVI_P2P_ESTUNFINGERPOS, "Invalid STUN attribute after FINGERPRINT (ORVI_P2P_ESTUNFINGERPOS)"},
    {ORVI_P2P_ESTUNNOMAPPEDADDR, "STUN (XOR-)MAPPED-ADDRESS attribute not found (ORVI_P2P_ESTUNNOMAPPEDADDR)"},
    {ORVI_P2P_ESTUNIPV6NOTSUPP, "STUN IPv6 attribute not supported (ORVI_P2P_ESTUNIPV6NOTSUPP)"},
    {ORVI_P2P_EINVAF, "Invalid address family value in STUN message (ORVI_P2P_EINVAF)"},
    {ORVI_P2P_ESTUNINSERVER, "Invalid STUN server or server not configured (ORVI_P2P_ESTUNINSERVER)"},
    {ORVI_P2P_ESTUNDESTROYED, "STUN object has been destoyed (ORVI_P2P_ESTUNDESTROYED)"},
    {ORVI_P2P_ENOICE, "ICE session not available (ORVI_P2P_ENOICE)"},
    {ORVI_P2P_EICEINPROGRESS, "ICE check is in progress (ORVI_P2P_EICEINPROGRESS)"},
    {ORVI_P2P_EICEFAILED, "ICE connectivity check has failed (ORVI_P2P_EICEFAILED)"},
    {ORVI_P2P_EICEMISMATCH, "Default destination does not match any ICE candidates (ORVI_P2P_EICEMISMATCH)"},
    {ORVI_P2P_EICEINCOMPID, "Invalid ICE component ID (ORVI_P2P_EICEINCOMPID)"},
    {ORVI_P2P_EICEINCANDID, "Invalid ICE candidate ID (ORVI_P2P_EICEINCANDID)"},
    {ORVI_P2P_EICEINSRCADDR, "Source address mismatch (ORVI_P2P_EICEINSRCADDR)"},
    {ORVI_P2P_EICEMISSINGSDP, "Missing ICE SDP attribute (ORVI_P2P_EICEMISSINGSDP)"},
    {ORVI_P2P_EICEINCANDSDP, "Invalid SDP candidate attribute (ORVI_P2P_EICEINCANDSDP)"},
    {ORVI_P2P_EICENOHOSTCAND, "No host candidate associated with srflx (ORVI_P2P_EICENOHOSTCAND)"},
    {ORVI_P2P_EICENOMTIMEOUT,
     "Controlled timed-out waiting for  Controlling  to send nominated check (ORVI_P2P_EICENOMTIMEOUT)"},
    {ORVI_P2P_ETURNINTP, "Invalid or unsupported TURN transport (ORVI_P2P_ETURNINTP)"},
};

}  // namespace

// Writes the message into the caller's buffer. snprintf truncates it to size - 1 characters and
// terminates it. A null buffer or a size of 0 leaves nothing written.
void orvi_p2p_strerror(int code, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  // 0 means success and has no entry in the table, so it is handled first.
  if (code == 0) {
    snprintf(buf, size, "%s", "Success");
    return;
  }
  for (const auto& e : kErrors) {
    if (e.code == code) {
      snprintf(buf, size, "%s", e.text);
      return;
    }
  }
  // Any code the table does not list gets a generic text that carries the number; code 42, for
  // example, becomes "Unknown orvi p2p error 42".
  snprintf(buf, size, "Unknown orvi p2p error %d", code);
}
