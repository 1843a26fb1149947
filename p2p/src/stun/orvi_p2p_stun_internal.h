// Shared between the STUN builders and the wire codec.
#pragma once

#include "stun/orvi_p2p_stun_msg.h"

struct StunAttrDesc {
  uint16_t type;
  const char* name;
  uint32_t kind;  // 0: no decode operation (the type is unknown)
};

// The descriptor of a known type, or nothing.
const StunAttrDesc* find_attr_desc(uint16_t type);
void orvi_p2p_stun_attr_free(orvi_p2p_stun_attr* attr);
orvi_p2p_stun_attr* orvi_p2p_stun_attr_clone(const orvi_p2p_stun_attr* attr);
