// Stored records of the cloud link: each record is a small JSON object in the
// encrypted key-value store under a fixed key, described in code by an array
// of typed field descriptors that point into an in-memory structure. One
// serializer pair turns such an array into JSON and back; the record writers
// and readers below use it, and so may the camera layer for records of its own.
#pragma once

#include <cstdint>

#include "orvi_iot_sdk/gw_cntl/gw_records.h"

enum WsDbType {
  WS_DB_INT8 = 0,
  WS_DB_UINT8 = 1,
  WS_DB_INT16 = 2,
  WS_DB_UINT16 = 3,
  WS_DB_INT32 = 4,
  WS_DB_BOOL = 5,   // a 32-bit word, 0 or 1
  WS_DB_TEXT = 6,   // storage of len bytes, terminating zero included
  WS_DB_BINARY = 7, // len bytes, Base64 in the JSON
};

struct WsDbField {
  const char* key;
  uint32_t type;
  void* data;
  uint32_t len;
};

// Result codes.
#define WS_DB_ERR_JSON (-802)       // not JSON
#define WS_DB_ERR_TYPE (-803)       // a value of the wrong JSON type
#define WS_DB_ERR_WRITE (-934)      // store write or delete failed
#define WS_DB_ERR_READ (-935)       // store read failed

// Opens the store in the storage path with the 16-byte fallback key.
int ws_db_init(const char* path, const uint8_t* key, uint32_t key_len);

// JSON object of the fields (built with the JSON library): 0 and a Malloc'd
// zero-terminated text with its length; -1 for an unknown type; -3 out of memory.
int __ov_serialize(const WsDbField* fields, uint32_t count, char** out, uint32_t* out_len);
// Fills the fields from the text. A key missing from the object zeroes its
// field. -802 not JSON; -803 wrong JSON type; -1 a number outside its type, a
// text or Base64 value that does not fit its storage. Fields filled before a
// failure stay filled.
int __ov_deserialize(const char* text, const WsDbField* fields, uint32_t count);
// Serializes and writes under the key (-934 on a store failure).
int __ov_db_serialize_save(const char* key, const WsDbField* fields, uint32_t count);
// Reads the key and deserializes: -901 absent, -935 other read failures.
int __ov_db_deserialize_restore(const char* key, const WsDbField* fields, uint32_t count);

// Records. -2 for null arguments ("input is null").
int wd_gw_base_if_write(const GwBaseInfo* bi);
int wd_gw_base_if_read(GwBaseInfo* bi);
int wd_gw_wsm_write(const GwWorkState* wsm);
int wd_gw_wsm_read(GwWorkState* wsm);
int wd_gw_desc_if_write(const GwDescInfo* di);
int wd_gw_desc_if_read(GwDescInfo* di);
int wd_gw_actv_if_write(const GwActvInfo* ai);
int wd_gw_actv_if_read(GwActvInfo* ai);
int wd_dev_if_write(const DevDescIf* ddi);
// The stored sub-device records one after the other: *index starts at 0 and
// grows with each record; -901 after the last.
int wd_dev_if_read(uint32_t* index, DevDescIf* ddi);
int wd_dev_if_delete(const char* id);
int wd_dev_if_delete_all(void);
// The schema text under its id, terminating zero included. The read gives a
// Malloc'd text (free with Free).
int wd_dev_schema_write(const char* s_id, const char* schema);
int wd_dev_schema_read(const char* s_id, char** schema);
int wd_dev_schema_delete(const char* s_id);
// The camera layer's opaque user parameters under "user_param_key"; the read
// gives a Malloc'd buffer (free with Free).
int ws_db_user_param_write(const uint8_t* data, uint32_t len);
int ws_db_user_param_read(uint8_t** data, uint32_t* len);
