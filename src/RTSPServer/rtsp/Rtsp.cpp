// Common base of the RTSP server and the RTSP pusher.
#include "rtsp/Rtsp.h"

#include "rtsp/MediaSession.h"

namespace rtsp {

Rtsp::~Rtsp() = default;

// The flag is computed before the moves below, which leave the argument strings in a moved-from
// state.
void Rtsp::SetPrivateCredentials(std::string realm, std::string username, std::string password) {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  has_private_credentials_ = !realm.empty() && !username.empty();
  private_credentials_.realm = std::move(realm);
  private_credentials_.username = std::move(username);
  private_credentials_.password = std::move(password);
}

// Unlike the private set, an empty password here leaves the public set unconfigured.
void Rtsp::SetPublicCredentials(std::string realm, std::string username, std::string password) {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  has_public_credentials_ = !realm.empty() && !username.empty() && !password.empty();
  public_credentials_.realm = std::move(realm);
  public_credentials_.username = std::move(username);
  public_credentials_.password = std::move(password);
}

void Rtsp::SetSessionName(std::string name) {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  session_name_ = std::move(name);
}

std::string Rtsp::GetSessionName() {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  return session_name_;
}

std::string Rtsp::GetUrl() {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  return url_;
}

std::string Rtsp::GetPrivateRealm() {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  return private_credentials_.realm;
}

// The base keeps no sessions, so this lookup and the one by id below always come back empty; both
// are virtual.
std::shared_ptr<MediaSession> Rtsp::FindSessionBySuffix(const std::string& suffix) {
  (void)suffix;
  return nullptr;
}

std::shared_ptr<MediaSession> Rtsp::FindSessionById(uint32_t id) {
  (void)id;
  return nullptr;
}

// Copied under the lock so realm, user name, password and flag come from one consistent state; the
// flag lives in its own field and is filled in here.
Rtsp::Credentials Rtsp::GetPrivateCredentials() {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  Credentials set = private_credentials_;
  set.configured = has_private_credentials_;
  return set;
}

Rtsp::Credentials Rtsp::GetPublicCredentials() {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  Credentials set = public_credentials_;
  set.configured = has_public_credentials_;
  return set;
}

void Rtsp::SetPublicSuffixes(std::vector<std::string> suffixes) {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  public_suffixes_ = std::move(suffixes);
}

// A containment match, not equality: a known suffix "public" matches a request suffix
// "live/public". Empty entries are skipped because find("") matches every string at 0.
bool Rtsp::IsPublicSuffix(const std::string& suffix) {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  for (const std::string& known : public_suffixes_) {
    if (!known.empty() && suffix.find(known) != std::string::npos) return true;
  }
  return false;
}

void Rtsp::SetHooks(RtspHooks hooks) {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  hooks_ = std::move(hooks);
}

// Returned by value so callers can invoke the callbacks without holding rtsp_mutex_.
RtspHooks Rtsp::GetHooks() {
  std::lock_guard<std::mutex> lock(rtsp_mutex_);
  return hooks_;
}

}  // namespace rtsp
