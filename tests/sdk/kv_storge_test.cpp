// The key-value store: values, slots, prefixes and codes through the kvs_
// calls; the files on disk read back with an independent parser and mbedtls;
// restore, upgrade and key handling at start; and changes cut short at every
// write the engine makes (a child process stops dead at that byte), after
// which a fresh start must read either the old or the new value. The cases
// that fork run in a fresh process of their own, where no other thread holds
// a lock the child would need.
#include "orvi_base/kv_storge/kv_storge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orvi_adapter/include/uni_errno.h"
#include "CaseCopy.h"
#include "PrivateMounts.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/kv_storge/file/simplekv.h"
#include "sdk_test_env.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const uint8_t kCallerKey[16] = {'f', 'i', 'x', 'e', 'd', '-', 'c', 'a', 'l', 'l', 'e', 'r', '-', 'k', 'e', 'y'};
const uint32_t kHeadSize = 28700;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

uint32_t U32(const Bytes& b, size_t off) {
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

void PutU32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An independent reading of the on-disk record table.
struct DiskRec {
  uint32_t valid;
  std::string key;
  uint32_t size;
  uint32_t start;
  uint32_t datalen;
  uint32_t crc;
};

struct DiskHead {
  uint32_t crc, version, wr_count, hd_size, magic, max, cnt;
  std::vector<DiskRec> recs;
};

DiskHead ParseHead(const Bytes& file) {
  DiskHead h{};
  if (file.size() < 28) return h;
  h.crc = U32(file, 0);
  h.version = U32(file, 4);
  h.wr_count = U32(file, 8);
  h.hd_size = U32(file, 12);
  h.magic = U32(file, 16);
  h.max = U32(file, 20);
  h.cnt = U32(file, 24);
  for (uint32_t i = 0; i < h.cnt && 28 + 56 * (i + 1) <= file.size(); ++i) {
    size_t p = 28 + 56 * i;
    DiskRec r;
    r.valid = U32(file, p);
    r.key = std::string(reinterpret_cast<const char*>(&file[p + 4]));
    r.size = U32(file, p + 40);
    r.start = U32(file, p + 44);
    r.datalen = file[p + 48] | (file[p + 49] << 8);
    r.crc = U32(file, p + 52);
    h.recs.push_back(r);
  }
  return h;
}

// Serialises a header of any version for files made by hand.
Bytes BuildHead(uint32_t version, uint32_t max, const std::vector<DiskRec>& recs) {
  uint32_t hd = 28 + 56 * max;
  Bytes b(hd, 0);
  PutU32(b, 4, version);
  PutU32(b, 8, 5);
  PutU32(b, 12, hd);
  PutU32(b, 16, 0x55aa55aa);
  PutU32(b, 20, max);
  PutU32(b, 24, static_cast<uint32_t>(recs.size()));
  for (size_t i = 0; i < recs.size(); ++i) {
    size_t p = 28 + 56 * i;
    PutU32(b, p, recs[i].valid);
    memcpy(&b[p + 4], recs[i].key.c_str(), recs[i].key.size() + 1);
    PutU32(b, p + 40, recs[i].size);
    PutU32(b, p + 44, recs[i].start);
    b[p + 48] = static_cast<uint8_t>(recs[i].datalen);
    b[p + 49] = static_cast<uint8_t>(recs[i].datalen >> 8);
    PutU32(b, p + 52, recs[i].crc);
  }
  PutU32(b, 0, uni_crc32(b.data() + 4, 24 + 56 * recs.size()));
  return b;
}

// An old-format file (plain values) with the given pairs.
Bytes BuildOldFile(uint32_t version, uint32_t max, const std::vector<std::pair<std::string, std::string>>& pairs,
                   const std::string& deleted_key = "") {
  uint32_t hd = 28 + 56 * max;
  std::vector<DiskRec> recs;
  Bytes data;
  auto add = [&](const std::string& key, const std::string& value, uint32_t valid) {
    DiskRec r{valid, key, static_cast<uint32_t>(value.size() + 8), hd + static_cast<uint32_t>(data.size()),
              static_cast<uint32_t>(value.size()), uni_crc32(reinterpret_cast<const uint8_t*>(value.data()), value.size())};
    recs.push_back(r);
    data.insert(data.end(), value.begin(), value.end());
    data.resize(data.size() + 8, 0);
  };
  if (!deleted_key.empty()) add(deleted_key, "old secret", 0);
  for (const auto& [k, v] : pairs) add(k, v, 1);
  Bytes file = BuildHead(version, max, recs);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// The plain value of a record as the files say: key file byte order undone,
// AES-128-ECB decrypted with mbedtls, PKCS#7 checked.
std::string DecryptFromDisk(const std::string& dir, const std::string& key) {
  Bytes key_file = ReadFile(dir + "orvi_enckey.db");
  if (key_file.size() != 16) return "<no key file>";
  uint8_t db_key[16];
  for (int i = 0; i < 16; ++i) db_key[i] = key_file[i ^ 9];
  Bytes db = ReadFile(dir + "orvi_user.db");
  DiskHead h = ParseHead(db);
  for (const auto& r : h.recs) {
    if (r.valid == 0 || r.key != key) continue;
    if (uni_crc32(&db[r.start], r.datalen) != r.crc) return "<crc>";
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_dec(&aes, db_key, 128);
    Bytes plain(r.datalen);
    for (uint32_t i = 0; i < r.datalen; i += 16) mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, &db[r.start + i], &plain[i]);
    mbedtls_aes_free(&aes);
    uint8_t pad = plain.back();
    if (pad == 0 || pad > 16) return "<pad>";
    for (uint32_t i = 0; i < pad; ++i) {
      if (plain[plain.size() - 1 - i] != pad) return "<pad>";
    }
    return std::string(plain.begin(), plain.end() - pad);
  }
  return "<absent>";
}

class KvStoreTest : public ::testing::Test {
 public:
  static int Write(const std::string& key, const std::string& value) {
    return kvs_write(key.c_str(), reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint32_t>(value.size()));
  }

 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    char tmpl[] = "/tmp/sdkkv.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override {
    kvs_uninit();
    simplekv_set_pwrite_fn(nullptr);
    fs::remove_all(dir_);
  }

  std::string Db() const { return dir_ + "orvi_user.db"; }
  std::string Bak() const { return dir_ + "orvi_user.db_bak"; }
  std::string KeyFile() const { return dir_ + "orvi_enckey.db"; }

  // The value, or "#<code>" for a failure.
  static std::string Read(const std::string& key) {
    uint8_t* value = nullptr;
    uint32_t len = 0;
    int ret = kvs_read(key.c_str(), &value, &len);
    if (ret != 0) return "#" + std::to_string(ret);
    std::string out(reinterpret_cast<char*>(value), len);
    EXPECT_EQ(0, value[len]);
    kvs_free_data(value);
    return out;
  }
  void Reopen() {
    kvs_uninit();
    ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  }

  std::string dir_;
};

TEST_F(KvStoreTest, ValuesSurviveARestartEncryptedUnderAFreshKey) {
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  EXPECT_TRUE(sdktest::LogHas("Init Kvs With File:" + dir_));
  EXPECT_TRUE(sdktest::LogHas("both file not exist"));
  EXPECT_EQ("#-901", Read("gw_bi"));
  ASSERT_EQ(0, Write("gw_bi", R"({"uuid":"door0001","auth":"secret-auth-key"})"));
  ASSERT_EQ(0, Write("timer_arr", "[1,2,3]"));
  EXPECT_EQ(R"({"uuid":"door0001","auth":"secret-auth-key"})", Read("gw_bi"));

  // The key file holds a random key, not the caller's; values are not in plain.
  Bytes key_file = ReadFile(KeyFile());
  ASSERT_EQ(16u, key_file.size());
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = key_file[i ^ 9];
  EXPECT_NE(0, memcmp(key, kCallerKey, 16));
  Bytes db = ReadFile(Db());
  std::string db_text(db.begin(), db.end());
  EXPECT_EQ(std::string::npos, db_text.find("secret-auth-key"));
  EXPECT_EQ(R"({"uuid":"door0001","auth":"secret-auth-key"})", DecryptFromDisk(dir_, "gw_bi"));
  EXPECT_EQ("[1,2,3]", DecryptFromDisk(dir_, "timer_arr"));
  DiskHead h = ParseHead(db);
  EXPECT_EQ(2u, h.version);
  EXPECT_EQ(0x55aa55aau, h.magic);
  EXPECT_EQ(kHeadSize, h.hd_size);
  EXPECT_EQ(512u, h.max);
  EXPECT_EQ(uni_crc32(db.data() + 4, 24 + 56 * h.cnt), h.crc);
  EXPECT_EQ(ReadFile(Bak()).size() > 0, true);

  Reopen();
  EXPECT_TRUE(sdktest::LogHas("both file exist"));
  EXPECT_EQ(R"({"uuid":"door0001","auth":"secret-auth-key"})", Read("gw_bi"));
  EXPECT_EQ("[1,2,3]", Read("timer_arr"));
  EXPECT_EQ(key_file, ReadFile(KeyFile()));

  // Another fresh store gets another key.
  kvs_uninit();
  fs::remove(Db());
  fs::remove(Bak());
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  EXPECT_NE(key_file, ReadFile(KeyFile()));
}

TEST_F(KvStoreTest, SlotsAreReusedAndIdenticalWritesSkipped) {
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  ASSERT_EQ(0, Write("a", std::string(20, 'a')));   // stored 32, slot 100
  ASSERT_EQ(0, Write("b", "bee"));
  DiskHead h = ParseHead(ReadFile(Db()));
  ASSERT_EQ(2u, h.cnt);
  EXPECT_EQ(kHeadSize, h.recs[0].start);
  EXPECT_EQ(100u, h.recs[0].size);
  EXPECT_EQ(32u, h.recs[0].datalen);
  EXPECT_EQ(kHeadSize + 100, h.recs[1].start);
  EXPECT_EQ(84u, h.recs[1].size);
  uint32_t count = h.wr_count;

  ASSERT_EQ(0, Write("b", "bee"));   // identical: nothing written
  EXPECT_EQ(count, ParseHead(ReadFile(Db())).wr_count);

  // Grows beyond its slot: moves to a new slot, the old one becomes free.
  ASSERT_EQ(0, Write("a", std::string(100, 'A')));
  h = ParseHead(ReadFile(Db()));
  ASSERT_EQ(3u, h.cnt);
  EXPECT_EQ(0u, h.recs[0].valid);
  EXPECT_EQ("a", h.recs[2].key);
  EXPECT_EQ(std::string(100, 'A'), Read("a"));

  // A later value that fits takes the free slot.
  ASSERT_EQ(0, Write("c", "sea"));
  h = ParseHead(ReadFile(Db()));
  ASSERT_EQ(3u, h.cnt);
  EXPECT_EQ(1u, h.recs[0].valid);
  EXPECT_EQ("c", h.recs[0].key);
  EXPECT_EQ("sea", Read("c"));
  EXPECT_EQ("bee", Read("b"));
  // A shorter value stays in its slot.
  ASSERT_EQ(0, Write("a", "short"));
  EXPECT_EQ(3u, ParseHead(ReadFile(Db())).cnt);
  Reopen();
  EXPECT_EQ("short", Read("a"));
}

// A value changed to another of the same length is a change: only identical
// bytes skip the write. The new value reads back, survives a restart, and is
// what the backup taken before the next change holds.
TEST_F(KvStoreTest, AValueChangedToOneOfTheSameLengthIsStored) {
  const struct {
    const char* key;
    std::string before, after;
  } cases[] = {
      {"first", "on-door-1", "On-door-1"},
      {"last", "0123456789abcdef", "0123456789abcdeg"},  // a whole block, and its pad block
      {"middle", R"({"enable":1,"t":9})", R"({"enable":0,"t":9})"},
      {"after_zero", std::string("ab\0cd", 5), std::string("ab\0ce", 5)},
      {"every", "aaaa", "bbbb"},
  };
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  for (const auto& c : cases) ASSERT_EQ(0, Write(c.key, c.before)) << c.key;
  for (const auto& c : cases) {
    uint32_t count = ParseHead(ReadFile(Db())).wr_count;
    ASSERT_EQ(0, Write(c.key, c.after)) << c.key;
    EXPECT_EQ(count + 1, ParseHead(ReadFile(Db())).wr_count) << c.key;
    EXPECT_EQ(c.after, Read(c.key)) << c.key;
    EXPECT_EQ(c.after, DecryptFromDisk(dir_, c.key)) << c.key;
    // Writing it once more is the identical write, and is skipped.
    ASSERT_EQ(0, Write(c.key, c.after)) << c.key;
    EXPECT_EQ(count + 1, ParseHead(ReadFile(Db())).wr_count) << c.key;
  }
  ASSERT_EQ(0, Write("later", "change"));  // backs up the changed values first
  Reopen();
  for (const auto& c : cases) EXPECT_EQ(c.after, Read(c.key)) << c.key;
  kvs_uninit();

  Bytes db = ReadFile(Db());
  db[16] = 0;  // the magic: the next start takes the backup
  WriteFile(Db(), db);
  sdktest::ClearLog();
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  EXPECT_TRUE(sdktest::LogHas("check db data crc failed need restore bak_db"));
  EXPECT_EQ("#-901", Read("later"));
  for (const auto& c : cases) EXPECT_EQ(c.after, Read(c.key)) << c.key;
}

TEST_F(KvStoreTest, KeysLengthsAndCodes) {
  EXPECT_EQ(OPRT_COM_ERROR, Write("a", "b"));   // not open
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  std::string k32(32, 'k');
  std::string k33(33, 'k');
  EXPECT_EQ(0, Write(k32, "ok"));
  EXPECT_EQ("ok", Read(k32));
  EXPECT_EQ(-2, Write(k33, "no"));
  EXPECT_EQ("#-901", Read(k33));
  EXPECT_EQ(-ENOENT, simplekv_write(std::string(1000, 'x').c_str(), reinterpret_cast<const uint8_t*>("v"), 1));
  EXPECT_EQ(-1, simplekv_write(nullptr, reinterpret_cast<const uint8_t*>("v"), 1));
  std::string big(SIMPLEKV_VALUE_MAX, 'v');
  EXPECT_EQ(0, Write("big", big));
  EXPECT_EQ(big, Read("big"));
  EXPECT_EQ(-EFBIG, Write("bigger", big + "v"));
  EXPECT_EQ(0, kvs_delete("never-stored"));
  EXPECT_EQ(0, kvs_delete("big"));
  EXPECT_EQ("#-901", Read("big"));
  EXPECT_EQ(OPRT_INVALID_PARM, kvs_free_data(nullptr));
  kvs_uninit();
  EXPECT_EQ(-ENOEXEC, simplekv_init(dir_.c_str(), kCallerKey, 8));
  EXPECT_EQ(-1, simplekv_init(std::string(115, 'p').c_str(), kCallerKey, 16));
}

TEST_F(KvStoreTest, PrefixReadsAndDeletes) {
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  ASSERT_EQ(0, Write("ddi-one", "1"));
  ASSERT_EQ(0, Write("other", "x"));
  ASSERT_EQ(0, Write("DDI-two", "2"));
  struct Case {
    uint32_t index;
    std::string value;
    uint32_t next;
  } cases[] = {{0, "1", 1}, {1, "1", 2}, {2, "2", 3}};
  for (const auto& c : cases) {
    uint32_t index = c.index;
    uint8_t* value = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, kvs_fuzz_read("ddi", &index, &value, &len)) << c.index;
    EXPECT_EQ(c.value, std::string(reinterpret_cast<char*>(value), len));
    EXPECT_EQ(c.next, index);
    kvs_free_data(value);
  }
  uint32_t index = 3;
  uint8_t* value = nullptr;
  uint32_t len = 0;
  EXPECT_EQ(OPRT_NOT_FOUND, kvs_fuzz_read("ddi", &index, &value, &len));
  EXPECT_EQ(3u, index);

  EXPECT_EQ(0, kvs_fuzz_delete("dDi"));
  EXPECT_EQ("#-901", Read("ddi-one"));
  EXPECT_EQ("#-901", Read("DDI-two"));
  EXPECT_EQ("x", Read("other"));
  EXPECT_EQ(0, kvs_fuzz_delete("nothing"));

  EXPECT_EQ(0, kvs_format());
  EXPECT_TRUE(sdktest::LogHas("format success"));
  EXPECT_EQ("#-901", Read("other"));
  DiskHead h = ParseHead(ReadFile(Db()));
  EXPECT_EQ(0u, h.cnt);
  EXPECT_EQ(kHeadSize, ReadFile(Db()).size());
  Reopen();
  EXPECT_EQ("#-901", Read("other"));
  ASSERT_EQ(0, Write("after", "format"));
  EXPECT_EQ("format", Read("after"));
}

TEST_F(KvStoreTest, DamagedDatabaseIsReplacedByTheBackup) {
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  ASSERT_EQ(0, Write("k", "first"));
  ASSERT_EQ(0, Write("j", "other"));   // the backup now holds k but not j
  kvs_uninit();

  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"value byte", [](Bytes& db) { db[kHeadSize] ^= 0x01; }},
      {"header byte", [](Bytes& db) { db[40] ^= 0x80; }},
      {"magic", [](Bytes& db) { db[16] = 0; }},
      {"cut short", [](Bytes& db) { db.resize(kHeadSize + 10); }},
      {"empty", [](Bytes& db) { db.clear(); }},
  };
  Bytes good = ReadFile(Db());
  for (const auto& c : cases) {
    Bytes db = good;
    c.damage(db);
    WriteFile(Db(), db);
    sdktest::ClearLog();
    ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16)) << c.what;
    EXPECT_TRUE(sdktest::LogHas("check db data crc failed need restore bak_db")) << c.what;
    EXPECT_EQ("first", Read("k")) << c.what;
    EXPECT_EQ("#-901", Read("j")) << c.what;
    kvs_uninit();
  }

  // Database gone, backup there: restored before any key is chosen, so the
  // key file is kept and the values read.
  Bytes key_file = ReadFile(KeyFile());
  fs::remove(Db());
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  EXPECT_TRUE(sdktest::LogHas("bak file eixst BUT normal file not exist"));
  EXPECT_EQ("first", Read("k"));
  EXPECT_EQ(key_file, ReadFile(KeyFile()));
  kvs_uninit();

  // Both unusable: a new, empty database; the key stays.
  WriteFile(Db(), Bytes(100, 0x5a));
  WriteFile(Bak(), Bytes(10, 0x5a));
  sdktest::ClearLog();
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  EXPECT_TRUE(sdktest::LogHas("init NEW normal file"));
  EXPECT_EQ("#-901", Read("k"));
  EXPECT_EQ(key_file, ReadFile(KeyFile()));
}

TEST_F(KvStoreTest, FactoryRemovesTheFiles) {
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  ASSERT_EQ(0, Write("k", "v"));
  EXPECT_TRUE(fs::exists(Db()));
  EXPECT_TRUE(fs::exists(Bak()));
  EXPECT_EQ(0, kvs_factory());
  EXPECT_FALSE(fs::exists(Db()));
  EXPECT_FALSE(fs::exists(Bak()));
  EXPECT_EQ(-1, kvs_factory());
  EXPECT_EQ(-1, simplekv_factory());
  EXPECT_EQ("#-1", Read("k"));   // no engine any more
  // A write that comes after (another thread's, before the restart) makes
  // neither file again.
  EXPECT_NE(0, Write("k", "w"));
  EXPECT_FALSE(fs::exists(Db()));
  EXPECT_FALSE(fs::exists(Bak()));
}

TEST_F(KvStoreTest, KeyFileRules) {
  // A database without key file: the caller's key is used and stored.
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  ASSERT_EQ(0, Write("k", "v"));
  kvs_uninit();
  fs::remove(KeyFile());
  fs::remove(Bak());
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  // Written under the lost random key: never read back as it was (a wrong-key
  // decryption is refused by its padding, or at worst gives other bytes).
  EXPECT_NE("v", Read("k"));
  Bytes key_file = ReadFile(KeyFile());
  ASSERT_EQ(16u, key_file.size());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(kCallerKey[i], key_file[i ^ 9]);
  ASSERT_EQ(0, Write("k", "again"));
  Reopen();
  EXPECT_EQ("again", Read("k"));
  kvs_uninit();

  // A damaged key file is neither replaced nor regenerated while values exist.
  WriteFile(KeyFile(), Bytes(5, 1));
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  EXPECT_TRUE(sdktest::LogHas("read db enc key fails"));
  EXPECT_EQ(Bytes(5, 1), ReadFile(KeyFile()));
  EXPECT_EQ("again", Read("k"));   // the caller's key still opens them
}

// Files a first start cut short (a full flash, a power cut while the store
// was being made) hold no value: the next start makes a fresh key, as for
// missing files, instead of settling on the caller's key, which every device
// of a build shares, for good.
TEST_F(KvStoreTest, FilesAFirstStartCutShortGetAFreshKey) {
  const Bytes empty_head = BuildHead(2, 512, {});
  struct Case {
    const char* what;
    std::function<void()> leave;
  } cases[] = {
      {"empty database and backup",
       [&] {
         WriteFile(Db(), {});
         WriteFile(Bak(), {});
       }},
      {"empty database", [&] { WriteFile(Db(), {}); }},
      {"part of a header",
       [&] {
         WriteFile(Db(), Bytes(empty_head.begin(), empty_head.begin() + 20));
         WriteFile(Bak(), {});
       }},
      {"a header without values", [&] { WriteFile(Db(), empty_head); }},
      {"an empty key file",
       [&] {
         WriteFile(Db(), {});
         WriteFile(Bak(), {});
         WriteFile(KeyFile(), {});
       }},
      {"part of a key file",
       [&] {
         WriteFile(Db(), empty_head);
         WriteFile(KeyFile(), Bytes(7, 3));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Db());
    fs::remove(Bak());
    fs::remove(KeyFile());
    c.leave();
    ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
    Bytes key_file = ReadFile(KeyFile());
    ASSERT_EQ(16u, key_file.size());
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = key_file[i ^ 9];
    EXPECT_NE(0, memcmp(key, kCallerKey, 16));
    ASSERT_EQ(0, Write("k", "value"));
    EXPECT_EQ("value", DecryptFromDisk(dir_, "k"));
    Reopen();
    EXPECT_EQ("value", Read("k"));
    EXPECT_EQ(key_file, ReadFile(KeyFile()));
    kvs_uninit();
  }
}

// A first start on a full flash fails; the next one, with room again, makes
// a whole store with a key of its own out of what the first left behind.
TEST_F(KvStoreTest, AFirstStartOnAFullFlashIsMadeGoodByTheNext) {
  if (!InPrivateMounts()) return;
  SmallFileSystem flash(dir_, 256);
  ASSERT_TRUE(flash.mounted());
  for (bool files_too : {false, true}) {
    SCOPED_TRACE(files_too ? "no room for files" : "room for empty files only");
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    ASSERT_EQ(0, FillFileSystem(dir_, files_too));
    EXPECT_NE(0, kvs_init(dir_.c_str(), kCallerKey, 16));
    EXPECT_NE(0, Write("k", "value"));
    kvs_uninit();
    if (!files_too) {
      EXPECT_EQ(0u, fs::file_size(Db()));
    }
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().rfind("filler", 0) == 0) fs::remove(entry.path());
    }

    ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
    Bytes key_file = ReadFile(KeyFile());
    ASSERT_EQ(16u, key_file.size());
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = key_file[i ^ 9];
    EXPECT_NE(0, memcmp(key, kCallerKey, 16));
    ASSERT_EQ(0, Write("k", "value"));
    Reopen();
    EXPECT_EQ("value", Read("k"));
    kvs_uninit();
  }
}

TEST_F(KvStoreTest, OlderFormatsAreUpgraded) {
  struct Case {
    uint32_t version;
    uint32_t max;
    const char* log;
  } cases[] = {{0, 16, "curr db is V0"}, {1, 512, "curr db is V1"}};
  for (const auto& c : cases) {
    fs::remove(Db());
    fs::remove(Bak());
    fs::remove(KeyFile());
    WriteFile(Db(), BuildOldFile(c.version, c.max, {{"gw_bi", "plain identity"}, {"empty", ""}, {"n", "42"}}, "gone"));
    sdktest::ClearLog();
    ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16)) << c.version;
    EXPECT_TRUE(sdktest::LogHas(c.log)) << c.version;
    EXPECT_TRUE(sdktest::LogHas("Erase Invalid Area: 0 gone")) << c.version;
    EXPECT_EQ("plain identity", Read("gw_bi"));
    EXPECT_EQ("", Read("empty"));
    EXPECT_EQ("42", Read("n"));
    EXPECT_EQ("#-901", Read("gone"));
    Bytes db = ReadFile(Db());
    DiskHead h = ParseHead(db);
    EXPECT_EQ(2u, h.version);
    EXPECT_EQ(kHeadSize, h.hd_size);
    std::string text(db.begin(), db.end());
    EXPECT_EQ(std::string::npos, text.find("plain identity"));
    EXPECT_EQ(std::string::npos, text.find("old secret"));
    // Under the caller's key (the database existed without a key file).
    EXPECT_EQ("plain identity", DecryptFromDisk(dir_, "gw_bi"));
    ASSERT_EQ(0, Write("n", "43"));
    Reopen();
    EXPECT_TRUE(sdktest::LogHas("curr db is V2. No need to upgrade"));
    EXPECT_EQ("43", Read("n"));
    EXPECT_EQ("plain identity", Read("gw_bi"));
    kvs_uninit();
  }

  // An unknown version is not read.
  Bytes odd = BuildOldFile(1, 512, {{"k", "v"}});
  PutU32(odd, 4, 7);
  PutU32(odd, 0, uni_crc32(odd.data() + 4, 24 + 56));
  fs::remove(Bak());
  WriteFile(Db(), odd);
  sdktest::ClearLog();
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  EXPECT_TRUE(sdktest::LogHas("undefined version 7"));
  EXPECT_EQ("#-901", Read("k"));
}

// ---- Changes cut short ----------------------------------------------------

// The write function of a child: lets budget bytes through, then the process
// ends on the spot, as at a crash or power cut.
size_t g_budget = 0;
size_t g_written = 0;
std::vector<size_t>* g_calls = nullptr;

ssize_t CrashingPwrite(int fd, const void* buf, size_t len, off_t off) {
  if (g_written + len > g_budget) {
    size_t part = g_budget - g_written;
    if (part > 0 && pwrite(fd, buf, part, off) < 0) _exit(3);
    _exit(0);
  }
  g_written += len;
  return pwrite(fd, buf, len, off);
}

ssize_t CountingPwrite(int fd, const void* buf, size_t len, off_t off) {
  g_calls->push_back(len);
  return pwrite(fd, buf, len, off);
}

int g_fail_call = -1;
int g_call_no = 0;
ssize_t FailingPwrite(int fd, const void* buf, size_t len, off_t off) {
  if (g_call_no++ == g_fail_call) {
    errno = ENOSPC;
    return -1;
  }
  return pwrite(fd, buf, len, off);
}

void CopyDir(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) fs::copy(entry.path(), to + entry.path().filename().string());
}

struct Scenario {
  const char* name;
  const char* key;   // the key the change is about
  std::function<int()> change;
  std::map<std::string, std::vector<std::string>> allowed;   // key -> old and new value ("#-901" absent)
};

class KvCrashTest : public KvStoreTest {
 protected:
  // The store every scenario starts from.
  void Seed() {
    ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
    ASSERT_EQ(0, Write("k", "old value of k"));
    ASSERT_EQ(0, Write("keep", "untouched"));
    ASSERT_EQ(0, Write("gone", "to be deleted"));
    kvs_uninit();
    seed_ = dir_ + "seed/";
    CopyDir(dir_, seed_);
  }

  void Check(const Scenario& s, const std::string& at) {
    for (const auto& [key, values] : s.allowed) {
      std::string got = Read(key);
      bool ok = std::find(values.begin(), values.end(), got) != values.end();
      EXPECT_TRUE(ok) << s.name << " " << at << ": " << key << " = " << got;
    }
  }

  // Runs the change once with every write counted, then again in children
  // cut at every call boundary and in the middle of every call.
  void SweepCrashes(const Scenario& s) {
    std::string work = dir_ + "work/";
    std::vector<size_t> calls;
    CopyDir(seed_, work);
    ASSERT_EQ(0, kvs_init(work.c_str(), kCallerKey, 16));
    g_calls = &calls;
    simplekv_set_pwrite_fn(CountingPwrite);
    ASSERT_EQ(0, s.change()) << s.name;
    simplekv_set_pwrite_fn(nullptr);
    kvs_uninit();
    ASSERT_GT(calls.size(), 2u);

    std::vector<size_t> budgets;
    size_t total = 0;
    for (size_t len : calls) {
      budgets.push_back(total);
      budgets.push_back(total + len / 2);
      total += len;
    }
    budgets.push_back(total);
    int saw_old = 0;
    int saw_new = 0;
    for (size_t budget : budgets) {
      CopyDir(seed_, work);
      ASSERT_TRUE(test_support::NoOtherThreadRuns()) << "a forked child could wait on a lock another thread held";
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (kvs_init(work.c_str(), kCallerKey, 16) != 0) _exit(4);
        g_budget = budget;
        g_written = 0;
        simplekv_set_pwrite_fn(CrashingPwrite);
        s.change();
        _exit(1);   // the change ran to its end
      }
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
      ASSERT_EQ(0, kvs_init(work.c_str(), kCallerKey, 16));
      Check(s, "after " + std::to_string(budget) + " of " + std::to_string(total) + " bytes");
      std::string value = Read(s.key);
      (value == s.allowed.at(s.key)[0] ? saw_old : saw_new)++;
      kvs_uninit();
    }
    // The cuts fell on both sides of the moment the change takes effect.
    EXPECT_GT(saw_old, 0) << s.name;
    EXPECT_GT(saw_new, 0) << s.name;
  }

  std::string seed_;
};

std::vector<Scenario> Scenarios() {
  auto write = [](const char* key, std::string value) {
    return [key, value] { return KvStoreTest::Write(key, value); };
  };
  return {
      {"same slot", "k", write("k", "new value of k"),
       {{"k", {"old value of k", "new value of k"}}, {"keep", {"untouched"}}, {"gone", {"to be deleted"}}}},
      {"moved slot", "k", write("k", std::string(300, 'N')),
       {{"k", {"old value of k", std::string(300, 'N')}}, {"keep", {"untouched"}}}},
      {"new key", "fresh", write("fresh", "first value"), {{"fresh", {"#-901", "first value"}}, {"k", {"old value of k"}}}},
      {"delete", "gone", [] { return kvs_delete("gone"); }, {{"gone", {"to be deleted", "#-901"}}, {"keep", {"untouched"}}}},
      {"format", "k", [] { return kvs_format(); }, {{"k", {"old value of k", "#-901"}}, {"keep", {"untouched", "#-901"}}}},
  };
}

class KvCrashSweep : public KvCrashTest, public ::testing::WithParamInterface<int> {};

TEST_P(KvCrashSweep, EveryCutLeavesTheOldOrTheNewValue) {
  if (!test_support::InFreshProcess()) return;
  Seed();
  SweepCrashes(Scenarios()[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Changes, KvCrashSweep, ::testing::Range(0, 5));

TEST_F(KvCrashTest, AFailedWriteKeepsTheOldValue) {
  Seed();
  for (const auto& s : Scenarios()) {
    for (int call = 0;; ++call) {
      std::string work = dir_ + "work/";
      CopyDir(seed_, work);
      ASSERT_EQ(0, kvs_init(work.c_str(), kCallerKey, 16));
      g_fail_call = call;
      g_call_no = 0;
      simplekv_set_pwrite_fn(FailingPwrite);
      int ret = s.change();
      simplekv_set_pwrite_fn(nullptr);
      bool hit = g_call_no > call;
      if (hit) {
        EXPECT_NE(0, ret) << s.name << " call " << call;
      }
      Check(s, "failed call " + std::to_string(call));
      if (hit) {
        // Failed: the old value, now and after a restart.
        const std::string& old = s.allowed.at(s.key)[0];
        EXPECT_EQ(old, Read(s.key)) << s.name << " call " << call;
        kvs_uninit();
        ASSERT_EQ(0, kvs_init(work.c_str(), kCallerKey, 16));
        EXPECT_EQ(old, Read(s.key)) << s.name << " call " << call;
      }
      kvs_uninit();
      if (!hit) break;
    }
  }
}

// Killed with SIGKILL while it rewrites one key as fast as it can: after each
// kill a fresh start reads the last value the child confirmed or the next one.
TEST_F(KvCrashTest, KilledWriterLeavesTheLastOrNextValue) {
  if (!test_support::InFreshProcess()) return;
  ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
  ASSERT_EQ(0, Write("counter", "0"));
  kvs_uninit();
  int confirmed = 0;
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_TRUE(test_support::NoOtherThreadRuns()) << "a forked child could wait on a lock another thread held";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      if (kvs_init(dir_.c_str(), kCallerKey, 16) != 0) _exit(4);
      for (int n = confirmed + 1;; ++n) {
        // Values of changing lengths, so slots are reused and moved.
        std::string value = std::to_string(n) + std::string(static_cast<size_t>((n * 37) % 90), '.');
        if (Write("counter", value) != 0) _exit(5);
        if (write(fds[1], &n, sizeof(n)) != sizeof(n)) _exit(6);
      }
    }
    close(fds[1]);
    // Let the child confirm a few writes (more each round), then kill it.
    int last = confirmed;
    int got = 0;
    while (last < confirmed + 1 + round && read(fds[0], &got, sizeof(got)) == sizeof(got)) last = got;
    kill(pid, SIGKILL);
    while (read(fds[0], &got, sizeof(got)) == sizeof(got)) last = got;
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    ASSERT_EQ(0, kvs_init(dir_.c_str(), kCallerKey, 16));
    std::string value = Read("counter");
    int seen = atoi(value.c_str());
    EXPECT_TRUE(seen == last || seen == last + 1) << "round " << round << ": " << value << " after " << last;
    confirmed = seen;
    kvs_uninit();
  }
}

}  // namespace
