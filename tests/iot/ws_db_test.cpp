// Stored records of the cloud link: the field serializer pair at and past the
// limits of every type, and records in a real store read back by an
// independent parser of the store files with Python's json.
#include "orvi_iot_sdk/ws_db/ws_db.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "sdk_temp_store.h"
#include "sdk_test_env.h"

namespace {

namespace fs = std::filesystem;

// One field of each type in one record.
struct AllTypes {
  int8_t i8;
  uint8_t u8;
  int16_t i16;
  uint16_t u16;
  int32_t i32;
  // A bool field is four bytes wide in this record; true is expected back as the value 1.
  uint32_t flag;
  // Six bytes hold at most five characters plus the terminating zero, which is why "abcde" fits
  // and "abcdef" is refused in the limits test.
  char text[6];
  // Four raw bytes that travel as a Base64 string, so a string decoding to more than four bytes is
  // refused.
  uint8_t bin[4];
};

// Binds each member of v to a descriptor of name, type, address and size, in the order the
// expected JSON lists its keys. Serialize and Deserialize both build their descriptors here, so
// the two directions always describe the same layout; out must have room for eight entries.
void Fields(AllTypes* v, WsDbField out[8]) {
  out[0] = {"i8", WS_DB_INT8, &v->i8, 1};
  out[1] = {"u8", WS_DB_UINT8, &v->u8, 1};
  out[2] = {"i16", WS_DB_INT16, &v->i16, 2};
  out[3] = {"u16", WS_DB_UINT16, &v->u16, 2};
  out[4] = {"i32", WS_DB_INT32, &v->i32, 4};
  out[5] = {"flag", WS_DB_BOOL, &v->flag, 4};
  out[6] = {"text", WS_DB_TEXT, v->text, sizeof(v->text)};
  out[7] = {"bin", WS_DB_BINARY, v->bin, sizeof(v->bin)};
}

// The serializer hands back a buffer and its length, which are copied into a std::string before
// the buffer is released with Free. A nonzero return is only recorded as a test failure, so the
// caller still gets whatever text came back.
std::string Serialize(AllTypes* v) {
  WsDbField f[8];
  Fields(v, f);
  char* text = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(0, __ov_serialize(f, 8, &text, &len));
  std::string out(text, len);
  Free(text);
  return out;
}

// Passes the parser's code through unchanged: 0 on success, -1 for a value past its type's range
// or size, -803 for a JSON value of the wrong kind and -802 for input that is not a JSON object,
// as the cases below expect.
int Deserialize(const std::string& json, AllTypes* v) {
  WsDbField f[8];
  Fields(v, f);
  return __ov_deserialize(json.c_str(), f, 8);
}

// A failed popen gives "<popen>" and a nonzero exit status gives "<exit N>" instead of the output,
// so a failing helper shows up as a mismatched string rather than as empty output.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen>";
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  return status == 0 ? out : "<exit " + std::to_string(status) + ">";
}

class WsDbTest : public ::testing::Test {
 protected:
  // Each test opens a fresh store under /tmp/wsdb with this 16-byte key; an empty directory path
  // means the store did not open, and the test stops there.
  void SetUp() override {
    sdktest::EnsureBase();
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    dir_ = sdktest::OpenTempStore("/tmp/wsdb", key);
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    sdktest::CloseTempStore(dir_);
  }
  // Members of a stored record as Python's json reads them from the files,
  // one a line.
  std::string Stored(const std::string& key, const std::string& fields) {
    // DOORPANEL_SOURCE_DIR is joined to the script path by literal concatenation. The arguments
    // reach the shell unquoted, so keys and field names must not contain spaces or shell
    // characters.
    return RunCommand("python3 " DOORPANEL_SOURCE_DIR "/tests/cloud/kvstore.py " + dir_ + " " + key + " " + fields);
  }
  std::string dir_;
};

TEST(WsDbSerialize, EveryTypeRoundTripsAndEmptyValuesAreNull) {
  sdktest::EnsureBase();
  // Each integer sits at an edge of its type: the minimum for the signed ones and the maximum for
  // the unsigned ones. The text uses five of its six bytes.
  AllTypes v = {-128, 255, -32768, 65535, INT32_MIN, 1, "abcde", {0xff, 0, 1, 2}};
  std::string json = Serialize(&v);
  EXPECT_EQ(json,
            "{\"i8\":-128,\"u8\":255,\"i16\":-32768,\"u16\":65535,\"i32\":-2147483648,\"flag\":true,"
            "\"text\":\"abcde\",\"bin\":\"/wABAg==\"}");
  AllTypes back;
  // Filling the target with 0x55 makes any field the parser leaves untouched show up as a
  // mismatch.
  memset(&back, 0x55, sizeof(back));
  ASSERT_EQ(0, Deserialize(json, &back));
  EXPECT_EQ(0, memcmp(&v.i8, &back.i8, 1));
  EXPECT_EQ(back.u8, 255);
  EXPECT_EQ(back.i16, -32768);
  EXPECT_EQ(back.u16, 65535);
  EXPECT_EQ(back.i32, INT32_MIN);
  EXPECT_EQ(back.flag, 1u);
  EXPECT_STREQ(back.text, "abcde");
  EXPECT_EQ(0, memcmp(back.bin, v.bin, 4));

  // An empty text is expected to come out as null rather than as an empty string.
  WsDbField token = {"token", WS_DB_TEXT, (void*)"", 9};
  char* text = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(0, __ov_serialize(&token, 1, &text, &len));
  EXPECT_STREQ(text, "{\"token\":null}");
  Free(text);
  // With no fields at all, the output is still an object, exactly two characters long.
  ASSERT_EQ(0, __ov_serialize(nullptr, 0, &text, &len));
  EXPECT_STREQ(text, "{}");
  EXPECT_EQ(len, 2u);
  Free(text);
  // Type code 8 is none of the types used above, and the serializer refuses it with -1.
  WsDbField bad = {"x", 8, &v.u8, 1};
  EXPECT_EQ(-1, __ov_serialize(&bad, 1, &text, &len));
}

TEST(WsDbSerialize, ValuesAtAndPastTheLimitsOfTheirTypes) {
  sdktest::EnsureBase();
  // The first case sets every integer to its exact limit and must pass. The later cases either
  // step one past a limit or give a value of the wrong JSON kind.
  struct Case {
    const char* json;
    int result;
  } cases[] = {
      {"{\"i8\":127,\"u8\":0,\"i16\":32767,\"u16\":0,\"i32\":2147483647}", 0},
      {"{\"i8\":128}", -1},
      {"{\"i8\":-129}", -1},
      {"{\"u8\":256}", -1},
      {"{\"u8\":300}", -1},
      {"{\"u8\":-1}", -1},
      {"{\"i16\":32768}", -1},
      {"{\"i16\":-32769}", -1},
      {"{\"u16\":65536}", -1},
      {"{\"i32\":2147483648}", -1},
      {"{\"i32\":-2147483649}", -1},
      {"{\"u8\":1.5}", -1},
      {"{\"u8\":\"1\"}", -803},
      {"{\"flag\":1}", -803},
      {"{\"text\":5}", -803},
      {"{\"text\":\"abcde\"}", 0},
      {"{\"text\":\"abcdef\"}", -1},  // 6 characters for 6 bytes: no room for the zero
      {"{\"text\":\"a\\\"b\\\\c\"}", 0},
      {"{\"text\":null}", 0},
      {"{\"bin\":\"AAECAw==\"}", 0},  // 4 bytes
      {"{\"bin\":\"AAECAwQ=\"}", -1},  // 5 bytes for 4
      {"{\"bin\":null}", 0},
      {"{}", 0},
      {"[1]", -802},
      {"not json", -802},
  };
  // Every case starts from 0x55-filled memory, so no result depends on an earlier case.
  for (const Case& c : cases) {
    AllTypes v;
    memset(&v, 0x55, sizeof(v));
    EXPECT_EQ(c.result, Deserialize(c.json, &v)) << c.json;
  }
  // Keys that are absent zero their fields.
  AllTypes v;
  // Only u8 is present in the input, so every other field must be cleared from 0x55, the text to
  // an empty string.
  memset(&v, 0x55, sizeof(v));
  ASSERT_EQ(0, Deserialize("{\"u8\":7}", &v));
  EXPECT_EQ(v.u8, 7);
  EXPECT_EQ(v.i32, 0);
  EXPECT_STREQ(v.text, "");
  EXPECT_EQ(v.flag, 0u);
}

TEST_F(WsDbTest, RecordsAreStoredAsJsonThatOthersRead) {
  GwBaseInfo bi;
  memset(&bi, 0, sizeof(bi));
  // The identity is written and read back whole.
  strcpy(bi.uuid, "orvi1234567890abcdefghijk");  // 25 characters
  // Quotes, a backslash, braces and a comma must be escaped in the stored JSON so that an outside
  // parser reads the same text.
  strcpy(bi.auth_key, "k\"ey\\with quotes and {braces},");
  bi.prod_test = 1;
  ASSERT_EQ(0, wd_gw_base_if_write(&bi));
  // ap_ssid was never set, so it is stored as null; prod_test 1 is stored as true.
  EXPECT_EQ(Stored("gw_bi", "uuid auth_key ap_ssid prod_test"),
            "orvi1234567890abcdefghijk\nk\"ey\\with quotes and {braces},\nnull\ntrue\n");
  GwBaseInfo back;
  memset(&back, 0x55, sizeof(back));
  ASSERT_EQ(0, wd_gw_base_if_read(&back));
  EXPECT_STREQ(back.uuid, bi.uuid);
  EXPECT_STREQ(back.auth_key, bi.auth_key);
  // A null in the store reads back as an empty string.
  EXPECT_STREQ(back.ap_ssid, "");
  EXPECT_EQ(back.prod_test, 1u);

  // The router's SSID and password are stored in Base64, marked by "wfb64".
  GwWorkState wsm;
  memset(&wsm, 0, sizeof(wsm));
  strcpy(wsm.ssid, "My \"home\" net");
  // The password fills 64 bytes, the longest plain password the next test accepts.
  memset(wsm.passwd, 'p', 64);
  wsm.stat = 2;
  strcpy(wsm.token, "AZ123456");
  strcpy(wsm.region, "AZ");
  strcpy(wsm.reg_key, "abcd");
  ASSERT_EQ(0, wd_gw_wsm_write(&wsm));
  // Only the SSID's Base64 form, the marker value 1 and the state are checked in the raw store.
  EXPECT_EQ(Stored("gw_wsm", "ssid wfb64 stat"), "TXkgImhvbWUiIG5ldA==\n1\n2\n");
  GwWorkState wback;
  memset(&wback, 0x55, sizeof(wback));
  ASSERT_EQ(0, wd_gw_wsm_read(&wback));
  EXPECT_STREQ(wback.ssid, wsm.ssid);
  EXPECT_STREQ(wback.passwd, wsm.passwd);
  EXPECT_STREQ(wback.token, "AZ123456");
  EXPECT_STREQ(wback.region, "AZ");
  EXPECT_STREQ(wback.reg_key, "abcd");
  EXPECT_EQ(wback.stat, 2);
}

TEST_F(WsDbTest, WorkStateTextsOnlyDecodeWhenTheyFit) {
  // Writes raw JSON straight into the gw_wsm record without going through the writer, so the
  // reader sees texts the writer would never produce.
  auto write = [](const char* json) {
    return kvs_write("gw_wsm", reinterpret_cast<const uint8_t*>(json), static_cast<uint32_t>(strlen(json)));
  };
  GwWorkState w;
  // Without "wfb64" the texts are plain.
  ASSERT_EQ(0, write("{\"ssid\":\"plain\",\"passwd\":\"secret\",\"stat\":1}"));
  ASSERT_EQ(0, wd_gw_wsm_read(&w));
  EXPECT_STREQ(w.ssid, "plain");
  EXPECT_STREQ(w.passwd, "secret");
  EXPECT_EQ(w.stat, 1);
  // Plain texts fill their fields (32 and 64 characters), never more: a cut
  // SSID or password would name another network.
  const std::string ssid32(32, 's'), passwd64(64, 'p');
  struct Plain {
    std::string ssid, passwd;
    int result;
  } plain[] = {{ssid32, passwd64, 0}, {ssid32 + "s", "secret", -1}, {"plain", passwd64 + "p", -1}};
  // One character past either limit makes the whole read fail with -1 instead of being cut to fit.
  for (const Plain& c : plain) {
    ASSERT_EQ(0, write(("{\"ssid\":\"" + c.ssid + "\",\"passwd\":\"" + c.passwd + "\"}").c_str()));
    EXPECT_EQ(c.result, wd_gw_wsm_read(&w)) << c.ssid << " " << c.passwd;
    if (c.result == 0) {
      EXPECT_EQ(c.ssid, w.ssid);
      EXPECT_EQ(c.passwd, w.passwd);
    }
  }
  // 60 Base64 characters decode to 45 bytes: more than the 33-byte field.
  std::string sixty(60, 'Q');
  ASSERT_EQ(0, write(("{\"ssid\":\"" + sixty + "\",\"wfb64\":1}").c_str()));
  EXPECT_EQ(-1, wd_gw_wsm_read(&w));
  // A stored u8 of 300 is refused.
  ASSERT_EQ(0, write("{\"stat\":300}"));
  EXPECT_EQ(-1, wd_gw_wsm_read(&w));
  // A null output pointer is refused with -2.
  EXPECT_EQ(-2, wd_gw_actv_if_read(nullptr));
  GwActvInfo ai;
  // The activation record was never written, so reading it gives -901.
  EXPECT_EQ(-901, wd_gw_actv_if_read(&ai));
}

TEST_F(WsDbTest, SubDevicesAndSchemas) {
  DevDescIf d;
  memset(&d, 0, sizeof(d));
  for (const char* id : {"dev-one", "dev-two"}) {
    strcpy(d.id, id);
    d.bind = 1;
    ASSERT_EQ(0, wd_dev_if_write(&d));
  }
  // wd_dev_if_read advances index itself, so the loop below visits each stored device once and
  // stops at the first nonzero return.
  uint32_t index = 0;
  int found = 0;
  DevDescIf back;
  while (wd_dev_if_read(&index, &back) == 0) ++found;
  EXPECT_EQ(found, 2);
  ASSERT_EQ(0, wd_dev_if_delete("dev-one"));
  ASSERT_EQ(0, wd_dev_if_delete_all());
  // After both deletes nothing is left, so a read from index 0 returns -901, the same code a
  // missing record gives.
  index = 0;
  EXPECT_EQ(-901, wd_dev_if_read(&index, &back));

  // The read must return this text byte for byte, including a closing brace inside a string value.
  const char* schema = "[{\"id\":1,\"type\":\"obj\",\"property\":{\"type\":\"enum\",\"range\":[\"}\"]}}]";
  ASSERT_EQ(0, wd_dev_schema_write("s001", schema));
  char* read = nullptr;
  ASSERT_EQ(0, wd_dev_schema_read("s001", &read));
  EXPECT_STREQ(read, schema);
  Free(read);
  ASSERT_EQ(0, wd_dev_schema_delete("s001"));
  // After deletion, any nonzero code is accepted.
  EXPECT_NE(0, wd_dev_schema_read("s001", &read));
}

}  // namespace
