// Root TLV codec of the relay records.
#include "relay/orvi_p2p_tlv.h"

#include <cstdlib>
#include <cstring>

#include "pool/orvi_p2p_alloc.h"
#include "util/orvi_p2p_bytes.h"
#include "util/orvi_p2p_log.h"

root_tlv_t* orvi_p2p_root_tlv_create(uint16_t type, mbedtls_md_context_t* hmac, const mbedtls_md_info_t* md_info,
                                     const uint8_t* key, uint32_t key_len) {
  auto* root = static_cast<root_tlv_t*>(zmalloc(sizeof(root_tlv_t)));
  if (root == nullptr) {
    P2P_LOGE("zmalloc root_tlv_t failed\n");
    return nullptr;
  }
  root->type = type;
  root->hmac = hmac;
  root->md_info = md_info;
  root->key = key;
  root->key_len = key_len;
  return root;
}

void orvi_p2p_root_tlv_destroy(root_tlv_t* root) { free(root); }

// Stores the value pointer without copying the bytes, so the value must stay valid until the
// record is encoded. Padding rounds each child to 4 bytes: a 5-byte value gets 3 pad bytes, and
// the child takes 4 + 5 + 3 = 12 bytes on the wire.
int orvi_p2p_root_tlv_add(root_tlv_t* root, uint16_t type, uint16_t length, const void* value, uint32_t kind) {
  // A refused child leaves the record unchanged, because count is only incremented after this
  // check passes.
  if (root == nullptr || root->count >= TLV_MAX_CHILDREN) {
    P2P_LOGE("root tlv full, child %u refused\n", type);
    return -1;
  }
  orvi_p2p_tlv_child* child = &root->children[root->count++];
  child->type = type;
  child->length = length;
  child->value = value;
  child->kind = kind;
  child->padding = orvi_p2p_tlv_pad(length);
  return 0;
}

// Each call restarts the HMAC with the record's key, so one context serves both signing on encode
// and checking on decode. Any mbedtls error turns into -1.
int orvi_p2p_tlv_sign(root_tlv_t* root, const uint8_t* data, size_t len, uint8_t* digest) {
  int ret = mbedtls_md_hmac_starts(root->hmac, root->key, root->key_len);
  if (ret != 0) {
    P2P_LOGE("sign hmac start failed: %d\n", ret);
    return -1;
  }
  ret = mbedtls_md_hmac_update(root->hmac, data, len);
  if (ret != 0) {
    P2P_LOGE("sign hmac update failed: %d\n", ret);
    return -1;
  }
  ret = mbedtls_md_hmac_finish(root->hmac, digest);
  if (ret != 0) {
    P2P_LOGE("sign hmac finish failed: %d\n", ret);
    return -1;
  }
  return 0;
}

int orvi_p2p_tlv_write_header(uint16_t type, uint8_t* out, size_t out_size, size_t* pos) {
  // Compares out_size - *pos rather than *pos + 4, so a *pos near the top of size_t cannot wrap
  // around and pass the check.
  if (out == nullptr || pos == nullptr || *pos > out_size || out_size - *pos < TLV_HEADER_LEN) return -1;
  orvi_p2p_put16(out + *pos, type);
  orvi_p2p_put16(out + *pos + 2, 0);
  *pos += TLV_HEADER_LEN;
  return 0;
}

// Only the header is read here. The returned root length is not compared with len.
int orvi_p2p_tlv_read_header(const uint8_t* in, size_t len, uint16_t* type, uint16_t* length) {
  if (in == nullptr || len < TLV_HEADER_LEN) return -1;
  *type = orvi_p2p_get16(in);
  *length = orvi_p2p_get16(in + 2);
  return 0;
}

// Writes the header and children from offset 0; the root length field is
// left for the caller. total is 4 + the children's bytes.
static int WriteChildren(const root_tlv_t* root, uint8_t* out, size_t out_size, size_t extra, size_t* total) {
  // need counts the root header plus each child's 4-byte header, value and padding. Children of 5
  // and 2 bytes give 4 + 12 + 8 = 24.
  size_t need = TLV_HEADER_LEN;
  for (uint16_t i = 0; i < root->count; ++i) need += 4u + root->children[i].length + root->children[i].padding;
  // extra reserves room for the signature child. Everything after the root header must also fit
  // the 16-bit root length field.
  if (need + extra > out_size || need + extra - TLV_HEADER_LEN > 0xFFFF) {
    P2P_LOGE("root tlv of %zu bytes does not fit %zu\n", need + extra, out_size);
    return -1;
  }
  orvi_p2p_put16(out, root->type);
  size_t pos = TLV_HEADER_LEN;
  for (uint16_t i = 0; i < root->count; ++i) {
    const orvi_p2p_tlv_child* child = &root->children[i];
    orvi_p2p_put16(out + pos, child->type);
    orvi_p2p_put16(out + pos + 2, child->length);
    pos += 4;
    // A failed child stops the write part-way: out holds partial bytes and *total is left unset.
    if (child->length > 0 && child->value == nullptr) return -1;
    switch (child->kind) {
      // U16 and U32 values are read as host integers through the pointer and written with
      // put16/put32. The declared length must match that width.
      case TLV_VALUE_U16:
        if (child->length != 2) return -1;
        orvi_p2p_put16(out + pos, *static_cast<const uint16_t*>(child->value));
        break;
      case TLV_VALUE_U32:
        if (child->length != 4) return -1;
        orvi_p2p_put32(out + pos, *static_cast<const uint32_t*>(child->value));
        break;
      default:
        if (child->length > 0) memcpy(out + pos, child->value, child->length);
        break;
    }
    // Pad bytes are written as zeros so the receiver and the HMAC see fixed bytes.
    memset(out + pos + child->length, 0, child->padding);
    pos += child->length + child->padding;
  }
  *total = pos;
  return 0;
}

int orvi_p2p_root_tlv_encode(root_tlv_t* root, uint8_t* out, size_t out_size, size_t* pos) {
  if (root == nullptr || out == nullptr || pos == nullptr) return -1;
  size_t total = 0;
  if (WriteChildren(root, out, out_size, 0, &total) != 0) return -1;
  // The root length excludes the root header: a 24-byte record carries 20.
  root->length = static_cast<uint16_t>(total - TLV_HEADER_LEN);
  orvi_p2p_put16(out + 2, root->length);
  *pos = total;
  return 0;
}

int orvi_p2p_root_tlv_encode_signed(root_tlv_t* root, uint8_t* out, size_t out_size, size_t* pos) {
  if (root == nullptr || out == nullptr || pos == nullptr || root->md_info == nullptr || root->hmac == nullptr) return -1;
  size_t digest_len = mbedtls_md_get_size(root->md_info);
  // Room for the signature child: with a 32-byte digest this is 4 + 32 + 0 = 36 bytes.
  size_t sig_len = 4 + digest_len + orvi_p2p_tlv_pad(digest_len);
  size_t total = 0;
  if (WriteChildren(root, out, out_size, sig_len, &total) != 0) return -1;
  orvi_p2p_put16(out + total, TLV_CHILD_SIGNATURE);
  orvi_p2p_put16(out + total + 2, static_cast<uint16_t>(digest_len));
  total += 4;
  // The length already counts the digest and its padding, which are not written yet. The root
  // header is part of the signed bytes, so it must hold its final value before signing.
  root->length = static_cast<uint16_t>(total - TLV_HEADER_LEN + digest_len + orvi_p2p_tlv_pad(digest_len));
  orvi_p2p_put16(out + 2, root->length);
  // The HMAC covers out[0..total): the root header, every child and the signature child's header.
  // The digest lands right after. Any pad bytes after the digest are not written here.
  if (orvi_p2p_tlv_sign(root, out, total, out + total) != 0) {
    P2P_LOGE("calculate sig failed\n");
    return -1;
  }
  *pos = total + digest_len + orvi_p2p_tlv_pad(digest_len);
  return 0;
}

// The walk of both decoders: bounded by the input, never by the root length.
static int Decode(root_tlv_t* root, const uint8_t* in, size_t len, int verify) {
  if (root == nullptr || in == nullptr || len < TLV_HEADER_LEN) {
    P2P_LOGE("not enough for root TL (4 bytes)\n");
    return -1;
  }
  root->type = orvi_p2p_get16(in);
  root->length = orvi_p2p_get16(in + 2);
  // Resetting count drops children from any earlier decode into the same record.
  root->count = 0;
  size_t pos = TLV_HEADER_LEN;
  while (pos < len) {
    if (len - pos < 4) {
      P2P_LOGE("child header cut at %zu of %zu\n", pos, len);
      return -1;
    }
    uint16_t type = orvi_p2p_get16(in + pos);
    uint16_t length = orvi_p2p_get16(in + pos + 2);
    // Written as a subtraction so the bound cannot overflow. Padding is not checked against len:
    // when the last child's padding is missing, pos passes len and the loop ends.
    if (length > len - pos - 4) {
      P2P_LOGE("child %u of %u bytes runs past the record (%zu)\n", type, length, len);
      return -1;
    }
    if (verify && type == TLV_CHILD_SIGNATURE) {
      size_t digest_len = mbedtls_md_get_size(root->md_info);
      if (length != digest_len) {
        P2P_LOGE("sig not match\n");
        P2P_LOGE("verify sig failed\n");
        return -1;
      }
      uint8_t digest[MBEDTLS_MD_MAX_SIZE];
      // Recomputes the HMAC over in[0..pos+4), the same span encode_signed signs. On success the
      // function returns at once, so no child after the signature is stored.
      if (orvi_p2p_tlv_sign(root, in, pos + 4, digest) != 0) {
        P2P_LOGE("calculate sig failed\n");
        P2P_LOGE("verify sig failed\n");
        return -1;
      }
      // The digest comparison takes constant time and does not stop at the first differing byte.
      if (orvi_p2p_const_time_diff(digest, in + pos + 4, digest_len) != 0) {
        P2P_LOGE("sig not match\n");
        P2P_LOGE("verify sig failed\n");
        return -1;
      }
      return 0;
    }
    if (root->count >= TLV_MAX_CHILDREN) {
      P2P_LOGE("more than %d children in root tlv\n", TLV_MAX_CHILDREN);
      return -1;
    }
    orvi_p2p_tlv_child* child = &root->children[root->count++];
    child->type = type;
    child->length = length;
    child->padding = orvi_p2p_tlv_pad(length);
    // Decoded values point into in, so in must outlive every use of the children.
    child->value = in + pos + 4;
    child->kind = TLV_VALUE_BYTES;
    pos += 4u + length + child->padding;
  }
  if (verify) {
    // A record that anyone could have made: never taken as the server's.
    P2P_LOGE("root tlv 0x%04x without signature refused\n", root->type);
    return -1;
  }
  return 0;
}

int orvi_p2p_root_tlv_decode_verified(root_tlv_t* root, const uint8_t* in, size_t len) {
  // A verifying decode needs the HMAC setup before anything is parsed. A null root falls through
  // to Decode, which refuses it.
  if (root != nullptr && (root->md_info == nullptr || root->hmac == nullptr)) return -1;
  return Decode(root, in, len, 1);
}

int orvi_p2p_root_tlv_decode(root_tlv_t* root, const uint8_t* in, size_t len) { return Decode(root, in, len, 0); }

// Scans every child and keeps the last match, so with duplicate types the later child wins.
const orvi_p2p_tlv_child* orvi_p2p_root_tlv_find(const root_tlv_t* root, uint16_t type) {
  const orvi_p2p_tlv_child* found = nullptr;
  for (uint16_t i = 0; root != nullptr && i < root->count; ++i)
    if (root->children[i].type == type) found = &root->children[i];
  return found;
}
