// Signed uploads to the object storage, the AI service post and the log file
// upload. Every request goes over TLS to a host whose CA certificate the cloud
// handed out; a failed handshake fetches that certificate again (TLS layer)
// and the request is tried once more.
#include <cjson/cJSON.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Common/SecretJson.h"
#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/crypto/uni_base64.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/cloud/cloud_ca.h"
#include "orvi_iot_sdk/cloud_storage/cloud_sign.h"
#include "orvi_iot_sdk/cloud_storage/cloud_storage.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_middleware/http/http_inf.h"
#include "orvi_middleware/tls/orvi_tls.h"

namespace {

// ReadLocalFile reads at most 64 KiB per fread.
const uint32_t kFilePiece = 64 * 1024;
const off_t kFileMax = 16 * 1024 * 1024;   // larger files are not uploaded whole
// An AI answer larger than 64 KiB is refused rather than held in memory.
const uint32_t kAiAnswerMax = 64 * 1024;

struct Header {
  std::string name;
  std::string value;
};

// Header callback: arg must point to a std::vector<Header>. It stops at the first header the
// session refuses and returns that error.
int AddHeaders(HttpSession* session, void* arg) {
  for (const Header& h : *static_cast<std::vector<Header>*>(arg)) {
    int ret = http_add_header(session, h.name.c_str(), h.value.c_str());
    if (ret != 0) return ret;
  }
  return 0;
}

// Compared without case, so "Azure" and "AZURE" match as well.
bool IsAzure(const CloudStorageCfg* cfg) { return strcasecmp(cfg->provider, "azure") == 0; }

// An unknown kind gives null, which MakeTarget turns into OPRT_INVALID_PARM.
const char* PrefixOf(const CloudStorageCfg* cfg, int kind) {
  switch (kind) {
    case CLOUD_UPLOAD_MEDIA:
      return cfg->media_path;
    case CLOUD_UPLOAD_LOG:
      return cfg->log_path;
    case CLOUD_UPLOAD_DETECT:
      return cfg->detect_path;
    case CLOUD_UPLOAD_PRESET:
      return cfg->preset_path;
    case CLOUD_UPLOAD_FACE:
      return cfg->face_path;
    default:
      return nullptr;
  }
}

// The object's path on the host: "/" prefix "/" object, each piece encoded.
// For "azure" the container (bucket) comes first.
std::string ObjectPath(const CloudStorageCfg* cfg, const char* prefix, const char* object) {
  // With prefix "/media/cam/" and object "a b.jpg" this gives "/media/cam/a%20b.jpg"; for "azure"
  // with bucket "box" it gives "/box/media/cam/a%20b.jpg". Edge slashes of the prefix are trimmed,
  // and an empty prefix is skipped.
  std::string path;
  if (IsAzure(cfg)) path += "/" + cloud_uri_encode(cfg->bucket, true);
  std::string pre = prefix;
  while (!pre.empty() && pre.front() == '/') pre.erase(0, 1);
  while (!pre.empty() && pre.back() == '/') pre.pop_back();
  if (!pre.empty()) path += "/" + cloud_uri_encode(pre.c_str(), true);
  path += "/" + cloud_uri_encode(object, true);
  return path;
}

// The request line's target as given by the pieces; "azure" adds its token.
struct Target {
  std::string host;
  std::string path;    // encoded
  std::string query;   // without '?', as sent
  std::string url;
};

// Fills t with the host, encoded path, query and full URL. It fails on an unknown kind, a null or
// empty object, a null scheme, a host that does not fit, or a URL of 4096 characters or more.
int MakeTarget(const char* scheme, const CloudStorageCfg* cfg, int kind, const char* object, const char* append_query,
               Target* t) {
  const char* prefix = PrefixOf(cfg, kind);
  if (prefix == nullptr || object == nullptr || object[0] == '\0' || scheme == nullptr) return OPRT_INVALID_PARM;
  // 256 bytes, enough for two 127-character parts plus the joining dot and NUL.
  char host[CLOUD_CFG_TEXT_MAX * 2];
  if (cloud_storage_host(cfg, host, sizeof(host)) != 0) return OPRT_INVALID_PARM;
  t->host = host;
  t->path = ObjectPath(cfg, prefix, object);
  if (IsAzure(cfg)) {
    // For "azure" the token alone is the query, with a leading '?' removed, and append_query is
    // ignored.
    t->query = cfg->token[0] == '?' ? cfg->token + 1 : cfg->token;
  } else if (append_query != nullptr) {
    t->query = append_query;
  }
  // The query part is added only when non-empty, so a plain S3 or OSS upload has no "?".
  t->url = std::string(scheme) + "://" + t->host + t->path + (t->query.empty() ? "" : "?" + t->query);
  if (t->url.size() >= CLOUD_URL_MAX) {
    PR_ERR("url too long %u", static_cast<unsigned>(t->url.size()));
    return OPRT_INVALID_PARM;
  }
  return 0;
}

// SigV4's canonical query: "name=value" pairs sorted, a bare name gets "=".
std::string CanonicalQuery(const std::string& query) {
  std::vector<std::string> pairs;
  size_t start = 0;
  // An empty query gives an empty result without entering the loop.
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    std::string pair = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // "append&position=10" yields the pairs "append=" and "position=10". Empty pieces, such as
    // those from "a&&b", are dropped.
    if (!pair.empty()) pairs.push_back(pair.find('=') == std::string::npos ? pair + "=" : pair);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Sorted by plain byte order of the whole "name=value" text.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const std::string& p : pairs) out += (out.empty() ? "" : "&") + p;
  return out;
}

void S3Headers(const CloudStorageCfg* cfg, const Target& t, const char* content_type, std::vector<Header>* headers) {
  // Taken from the system clock as UTC. A wrong clock makes the request date disagree with the
  // server's time.
  time_t now = static_cast<time_t>(uni_get_posix_time());
  struct tm tm;
  gmtime_r(&now, &tm);
  char amz_date[48];
  snprintf(amz_date, sizeof(amz_date), "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The scope date is the first 8 characters, "YYYYMMDD", of the request timestamp.
  const std::string day(amz_date, 8);   // the scope date "%04d%02d%02d"
  // These five lower-case names, in this sorted order, must match both the canonical header block
  // and the headers actually sent below.
  const char* signed_headers = "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token";
  // The canonical request is built from the already-encoded path, the sorted query and the five
  // headers. The body is not hashed; "UNSIGNED-PAYLOAD" stands in for its digest.
  std::string canonical = std::string("PUT\n") + t.path + "\n" + CanonicalQuery(t.query) + "\n" +
                          "content-type:" + content_type + "\n" + "host:" + t.host + "\n" +
                          "x-amz-content-sha256:UNSIGNED-PAYLOAD\n" + "x-amz-date:" + amz_date + "\n" +
                          "x-amz-security-token:" + cfg->token + "\n\n" + signed_headers + "\nUNSIGNED-PAYLOAD";
  std::string scope = day + "/" + cfg->region + "/s3/aws4_request";
  std::string to_sign =
      std::string("AWS4-HMAC-SHA256\n") + amz_date + "\n" + scope + "\n" + cloud_sign_sha256_hex(canonical);
  // The secret key sk never leaves the device; only the derived signature and the access key ak
  // are sent.
  std::string signature = cloud_sign_aws4_s3(cfg->sk, day, cfg->region, to_sign);
  char auth[1024];
  snprintf(auth, sizeof(auth), "AWS4-HMAC-SHA256 Credential=%s/%s/%s/s3/aws4_request,SignedHeaders=%s,Signature=%s",
           cfg->ak, day.c_str(), cfg->region, signed_headers, signature.c_str());
  headers->push_back({"Content-Type", content_type});
  headers->push_back({"x-amz-date", amz_date});
  headers->push_back({"x-amz-content-sha256", "UNSIGNED-PAYLOAD"});
  headers->push_back({"x-amz-security-token", cfg->token});
  headers->push_back({"Authorization", auth});
}

void OssHeaders(const CloudStorageCfg* cfg, const Target& t, const char* content_type, std::vector<Header>* headers) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = static_cast<time_t>(uni_get_posix_time());
  struct tm tm;
  gmtime_r(&now, &tm);
  char date[64];
  // The HTTP date in GMT, with English day and month abbreviations. The "% 7" and "% 12" keep the
  // table index in range.
  snprintf(date, sizeof(date), "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
           kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The resource is the bucket and the path as sent, with the append query.
  std::string resource = std::string("/") + cfg->bucket + t.path + (t.query.empty() ? "" : "?" + t.query);
  // Fields in order: verb, an empty MD5 line, content type, date, the one "x-oss-" header, and the
  // resource.
  std::string to_sign = std::string("PUT\n\n") + content_type + "\n" + date + "\n" + "x-oss-security-token:" +
                        cfg->token + "\n" + resource;
  // HMAC-SHA1 yields 20 bytes, whose base64 form is 28 characters, well inside b64's 64 bytes.
  std::string sig = cloud_sign_hmac(MBEDTLS_MD_SHA1, cfg->sk, to_sign);
  char b64[64];
  uni_base64_encode(reinterpret_cast<const uint8_t*>(sig.data()), b64, static_cast<int>(sig.size()));
  headers->push_back({"Date", date});
  headers->push_back({"x-oss-security-token", cfg->token});
  headers->push_back({"Content-Type", content_type});
  headers->push_back({"Authorization", std::string("OSS ") + cfg->ak + ":" + b64});
}

// "azure" carries its credentials in the URL's token query, so only the blob type, the content
// type and the token's "sv" version go into the headers.
void AzureHeaders(const CloudStorageCfg* cfg, const char* content_type, std::vector<Header>* headers) {
  headers->push_back({"x-ms-blob-type", "BlockBlob"});
  headers->push_back({"Content-Type", content_type});
  const char* sv = strstr(cfg->token, "sv=");
  // Only a parameter named "sv" counts, not one ending in it.
  while (sv != nullptr && sv != cfg->token && sv[-1] != '?' && sv[-1] != '&') sv = strstr(sv + 3, "sv=");
  if (sv == nullptr) {
    PR_NOTICE("TOKEN has no sv");
    return;
  }
  sv += 3;
  // The version runs up to the next '&' or to the end of the token.
  std::string version(sv, strcspn(sv, "&"));
  PR_DEBUG("SV = %s", version.c_str());
  headers->push_back({"x-ms-version", version});
}

struct PutResult {
  int status = 0;
};

// Records the status and drains the body, at most 64 reads of 512 bytes. Any status outside
// 200–299 gives CLOUD_ERR_UPLOAD.
int ReadPutAnswer(HttpInfResp* resp, void*, HttpSession*, HttpReadFn) {
  auto* result = static_cast<PutResult*>(resp->arg);
  result->status = resp->status;
  uint8_t buf[512];
  for (int i = 0; i < 64; ++i) {
    int n = http_inf_read_content(resp, buf, sizeof(buf));
    if (n <= 0) break;
  }
  if (resp->status < 200 || resp->status > 299) {
    PR_ERR("OSS Put Fail.%d\n", resp->status);
    return CLOUD_ERR_UPLOAD;
  }
  return 0;
}

// One PUT with the provider's headers. The host must have its CA cached.
int SignedPut(const char* scheme, const CloudStorageCfg* cfg, int kind, const char* object, const uint8_t* data,
              uint32_t len, const char* content_type, const char* append_query) {
  // data may be null only when len is 0.
  if (cfg == nullptr || (data == nullptr && len != 0) || content_type == nullptr) {
    PR_ERR("input is invalid");
    return OPRT_INVALID_PARM;
  }
  Target t;
  int ret = MakeTarget(scheme, cfg, kind, object, append_query, &t);
  if (ret != 0) {
    PR_ERR("input is invalid");
    return ret;
  }
  // Checked after MakeTarget, which has already refused a null scheme, so strcasecmp never sees
  // null.
  if (strcasecmp(scheme, "https") != 0) {
    PR_ERR("upload only over https, not %s", scheme);
    return OPRT_INVALID_PARM;
  }
  // No certificate from the cloud for this host: never sent unchecked.
  if (cloud_require_new_ca(t.host.c_str()) != 0) {
    PR_ERR("require ca fail for %s, upload refused", t.host.c_str());
    return CLOUD_ERR_UPLOAD;
  }
  PR_DEBUG("config->provider = %s.\n", cfg->provider);
  if (append_query != nullptr) {
    PR_DEBUG("url = %s%s?%s.\n", t.host.c_str(), t.path.c_str(), append_query);
    // The address alone: an append carries its credentials in the headers.
    std::string final_put = t.host + t.path + "?" + append_query;
    PR_DEBUG("Final PUT:%s\n", final_put.c_str());
  }
  // If the loop ends through the break, the caller gets CLOUD_ERR_UPLOAD, not the HTTP layer's own
  // code.
  ret = CLOUD_ERR_UPLOAD;
  // A failed handshake fetched the certificate again: one more try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Headers are rebuilt on each attempt, so the S3 and OSS dates and signatures are fresh for
    // the retry.
    std::vector<Header> headers;
    if (strcasecmp(cfg->provider, "s3") == 0) {
      S3Headers(cfg, t, content_type, &headers);
    } else if (strcasecmp(cfg->provider, "oss") == 0) {
      OssHeaders(cfg, t, content_type, &headers);
    } else if (IsAzure(cfg)) {
      AzureHeaders(cfg, content_type, &headers);
    } else {
      PR_ERR("unknown provider %s", cfg->provider);
      // An unknown provider returns at once, before any request is made.
      return OPRT_INVALID_PARM;
    }
    uint64_t start = uni_get_posix_time_ms();
    orvi_tls_set_load_cert(1);
    PutResult result;
    int put = http_inf_client_put_data(t.url.c_str(), ReadPutAnswer, data, len, AddHeaders, &headers, nullptr, &result);
    if (put == 0) {
      PR_DEBUG("HTTPS PUT %s%s done,size %u cost %llu ms", t.host.c_str(), t.path.c_str(), static_cast<unsigned>(len),
               static_cast<unsigned long long>(uni_get_posix_time_ms() - start));
      return 0;
    }
    PR_ERR("HTTPS PUT fail:%s%s,size %u,ret %d", t.host.c_str(), t.path.c_str(), static_cast<unsigned>(len), put);
    // Only HTTP_INF_OPEN_FAILED is retried, so at most two requests are made; any other failure
    // stops after the first.
    if (put != HTTP_INF_OPEN_FAILED) break;
  }
  return ret;
}

}  // namespace

// "azure": ak and endpoint are joined directly, so "acct" and ".blob.x" give "acct.blob.x". Other
// providers join bucket and endpoint with a dot: "bkt" and "s3.x" give "bkt.s3.x".
int cloud_storage_host(const CloudStorageCfg* cfg, char* out, size_t size) {
  if (cfg == nullptr || out == nullptr || cfg->endpoint[0] == '\0') return OPRT_INVALID_PARM;
  int n = IsAzure(cfg) ? snprintf(out, size, "%s%s", cfg->ak, cfg->endpoint)
                       : snprintf(out, size, "%s.%s", cfg->bucket, cfg->endpoint);
  // snprintf reports the full length it needed, so n >= size means the host was cut short and is
  // refused.
  return n > 0 && static_cast<size_t>(n) < size ? 0 : OPRT_INVALID_PARM;
}

// The same target an upload uses, without an append query; for "azure" it includes the token
// query.
int cloud_storage_url(const char* scheme, const CloudStorageCfg* cfg, int kind, const char* object, char* out,
                      size_t size) {
  if (cfg == nullptr || out == nullptr) return OPRT_INVALID_PARM;
  Target t;
  int ret = MakeTarget(scheme, cfg, kind, object, nullptr, &t);
  if (ret != 0) return ret;
  if (t.url.size() >= size) return OPRT_INVALID_PARM;
  memcpy(out, t.url.c_str(), t.url.size() + 1);
  return 0;
}

int cloud_put_data_to_file(const char* scheme, const CloudStorageCfg* cfg, int kind, const char* object,
                           const uint8_t* data, uint32_t len, const char* content_type) {
  return SignedPut(scheme, cfg, kind, object, data, len, content_type, nullptr);
}

int cloud_append_post_data_to_file(const char* scheme, const CloudStorageCfg* cfg, int kind, const char* object,
                                   const uint8_t* data, uint32_t len, uint32_t position) {
  if (cfg == nullptr) return OPRT_INVALID_PARM;
  char query[48];
  // Position 4096 gives "append&position=4096". For "azure" no append query is sent, so the
  // request is a plain PUT with its token.
  snprintf(query, sizeof(query), "append&position=%u", static_cast<unsigned>(position));
  bool appendable = strcasecmp(cfg->provider, "oss") == 0 || strcasecmp(cfg->provider, "s3") == 0;
  int ret = SignedPut(scheme, cfg, kind, object, data, len, "application/octet-stream", appendable ? query : nullptr);
  if (ret != 0) PR_ERR("HTTP Put Content Fails: %d", ret);
  return ret;
}

namespace {

// Log texts of a file read; each takes the path.
struct FileTexts {
  const char* not_exist;
  const char* open_fails;
};

// Reads a regular file of at most kFileMax bytes in pieces: 0 and a Malloc'd
// buffer with its size; -901 missing; -1 unreadable or too large; -3.
int ReadLocalFile(const char* path, const FileTexts& texts, uint8_t** buf, uint32_t* size) {
  struct stat st;
  // stat follows symbolic links. Anything that is not a regular file is reported as missing.
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    PR_ERR(texts.not_exist, path);
    return OPRT_NOT_FOUND;
  }
  // The limit is 16777216 bytes; a file of exactly that size is still read.
  if (st.st_size > kFileMax) {
    PR_ERR("file %s too large %lld", path, static_cast<long long>(st.st_size));
    return OPRT_COM_ERROR;
  }
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    PR_ERR(texts.open_fails, path);
    return OPRT_COM_ERROR;
  }
  uint32_t total = static_cast<uint32_t>(st.st_size);
  PR_DEBUG("File Size:%d", static_cast<int>(total));
  // One byte more than the file size is allocated. The caller frees the buffer on success.
  auto* data = static_cast<uint8_t*>(Malloc(total + 1));
  if (data == nullptr) {
    PR_ERR("fail to malloc %d for log", static_cast<int>(total + 1));
    fclose(f);
    return OPRT_MALLOC_FAILED;
  }
  // The file may still grow: only its size at the start is read.
  uint32_t pos = 0;
  while (pos < total) {
    // A 150000-byte file is read as 65536, 65536 and 18928 bytes.
    uint32_t want = total - pos < kFilePiece ? total - pos : kFilePiece;
    size_t got = fread(data + pos, 1, want, f);
    PR_DEBUG("pos:%d total size:%d actual_read:%d", static_cast<int>(pos), static_cast<int>(total),
             static_cast<int>(got));
    // A file cut short while being read ends the loop early, and *size reports only the bytes
    // actually read.
    if (got == 0) break;
    pos += static_cast<uint32_t>(got);
  }
  fclose(f);
  *buf = data;
  *size = pos;
  return 0;
}

}  // namespace

int post_file_to_oss(const char* scheme, const CloudStorageCfg* cfg, const char* local_file, const char* object,
                     const char* content_type) {
  if (local_file == nullptr) return OPRT_INVALID_PARM;
  uint8_t* buf = nullptr;
  uint32_t size = 0;
  int ret = ReadLocalFile(local_file, FileTexts{"File Not Exist:%s", "File Open Fails:%s"}, &buf, &size);
  // Every file goes under the log prefix, whatever the object. The buffer is freed on every path.
  if (ret == 0) ret = cloud_put_data_to_file(scheme, cfg, CLOUD_UPLOAD_LOG, object, buf, size, content_type);
  Free(buf);
  if (ret != 0) PR_ERR("oss_put_object_from_file failed:%d\n", ret);
  return ret;
}

namespace {

struct AiAnswer {
  std::string text;
  int error = 0;
};

// Collects the body into answer. A read error or an oversized body is stored in answer->error, so
// the caller sees it even if the HTTP layer reports success.
int ReadAiAnswer(HttpInfResp* resp, void*, HttpSession*, HttpReadFn) {
  auto* answer = static_cast<AiAnswer*>(resp->arg);
  if (!resp->chunked) PR_DEBUG("Malloc Buffer Size:%d", static_cast<int>(resp->content_len));
  uint8_t buf[1024];
  for (;;) {
    int n = http_inf_read_content(resp, buf, sizeof(buf));
    if (n < 0) {
      PR_ERR(resp->chunked ? "chunked err" : "http rev data fail.%d", n);
      answer->error = OPRT_COM_ERROR;
      return answer->error;
    }
    if (n == 0) break;
    // Refused as soon as the collected text would exceed 64 KiB.
    if (answer->text.size() + static_cast<size_t>(n) > kAiAnswerMax) {
      PR_ERR("http rev data fail.%d", -1);
      answer->error = OPRT_COM_ERROR;
      return answer->error;
    }
    answer->text.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    // Without chunking, reading stops once content_len bytes have arrived.
    if (!resp->chunked && answer->text.size() >= resp->content_len) break;
  }
  return 0;
}

}  // namespace

// All six header texts and data must be non-null, even when len is 0.
int post_data_to_ai_server(const char* url, const AiPostHeaders* h, const uint8_t* data, uint32_t len) {
  if (url == nullptr || h == nullptr || data == nullptr || h->gw_id == nullptr || h->sign_method == nullptr ||
      h->sign == nullptr || h->session_id == nullptr || h->detect_type == nullptr) {
    PR_ERR("input is invalid");
    return OPRT_INVALID_PARM;
  }
  char t[24];
  // t is sent as a decimal number.
  snprintf(t, sizeof(t), "%llu", static_cast<unsigned long long>(h->t));
  std::vector<Header> headers = {{"gw_id", h->gw_id},          {"sign_method", h->sign_method},
                                 {"t", t},                     {"sign", h->sign},
                                 {"SessionId", h->session_id}, {"detect_type", h->detect_type}};
  orvi_tls_set_load_cert(1);
  AiAnswer answer;
  int ret = http_inf_client_post_data(url, ReadAiAnswer, data, len, AddHeaders, &headers, nullptr, &answer);
  if (ret != 0 || answer.error != 0) {
    // An error recorded by ReadAiAnswer takes precedence over the HTTP layer's return value.
    ret = answer.error != 0 ? answer.error : ret;
    PR_ERR("Post Data Return Fail.%d", ret);
    return ret;
  }
  // The answer is parsed only to check that it is JSON; after logging, its content is discarded.
  cJSON* root = cJSON_ParseWithLength(answer.text.data(), answer.text.size());
  if (root == nullptr) {
    PR_ERR("json parse fail. Rev:<%u bytes>", static_cast<unsigned>(answer.text.size()));
    return OPRT_CR_CJSON_ERR;
  }
  PR_DEBUG("####post result:%s\n", MaskSecrets(root).c_str());
  cJSON_Delete(root);
  return 0;
}

// Reads the file first, then fetches a human-detect configuration in detect mode and checks the
// storage host's CA. Only then does it upload under the configuration's log prefix.
int cloud_upload_log_file(const char* path, CloudLogObject* out) {
  if (path == nullptr) {
    PR_ERR("Param is null.");
    return OPRT_INVALID_PARM;
  }
  uint8_t* buf = nullptr;
  uint32_t got = 0;
  int read = ReadLocalFile(path, FileTexts{"no log file exist: %s", "fail to open file:%s"}, &buf, &got);
  if (read != 0) return read;
  auto* cfg = static_cast<CloudStorageCfg*>(Malloc(sizeof(CloudStorageCfg)));
  if (cfg == nullptr) {
    Free(buf);
    return OPRT_MALLOC_FAILED;
  }
  memset(cfg, 0, sizeof(*cfg));
  int ret = cloud_get_detect_storage_config(cfg, CLOUD_STORAGE_HUMAN_DETECT);
  if (ret != 0) {
    PR_ERR("cloud_get_storage_config error: %d.", ret);
  } else {
    char host[CLOUD_CFG_TEXT_MAX * 2];
    ret = cloud_storage_host(cfg, host, sizeof(host));
    // The CA check happens here before the PUT, and SignedPut checks the same host again.
    if (ret == 0) ret = cloud_require_new_ca(host);
    if (ret != 0) PR_ERR("require ca fail, ret %d", ret);
  }
  if (ret == 0) {
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    uni_get_local_tm_now(&tm);
    char name[96];
    // The name is the device id, an underscore, then the four-digit year and two-digit month, day,
    // hour, minute and second of local time, then ".log".
    snprintf(name, sizeof(name), "%s_%d%02d%02d%02d%02d%02d.log", get_gw_cntl()->gw_if.id, tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    ret = cloud_put_data_to_file("https", cfg, CLOUD_UPLOAD_LOG, name, buf, got, "application/txt");
    if (ret != 0) {
      PR_ERR("fail to upload log file ret: %d.", ret);
    } else {
      PR_NOTICE("log file uploaded to %s %s %s", cfg->bucket, cfg->log_path, name);
      if (out != nullptr) {
        snprintf(out->bucket, sizeof(out->bucket), "%s", cfg->bucket);
        snprintf(out->path, sizeof(out->path), "%s", cfg->log_path);
        snprintf(out->name, sizeof(out->name), "%s", name);
      }
    }
  }
  // The configuration holds ak, sk and the token, so it is wiped before being freed.
  memset(cfg, 0, sizeof(*cfg));
  Free(cfg);
  Free(buf);
  return ret;
}
