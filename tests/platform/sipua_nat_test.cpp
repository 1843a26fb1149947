// Media NAT traversal settings of our SIP layer's accounts, and the tones of
// the menu's call progress.
#include "SipuaStack.h"

TEST(SipuaMenu, FinalStatusesGiveTheirTone) {
  struct Case {
    uint16_t scode;
    const char* tone;  // null: none
  } cases[] = {
      {404, "notfound"}, {410, "notfound"}, {484, "notfound"}, {604, "notfound"}, {486, "busy"},
      {600, "busy"},     {603, "busy"},     {408, "error"},    {480, "error"},    {500, "error"},
      {503, "error"},    {487, nullptr},    {200, nullptr},    {0, nullptr},
  };
  for (const Case& c : cases) {
    const char* tone = menu_tone_of(c.scode);
    EXPECT_STREQ(c.tone, tone) << c.scode;
  }
}

// Which module and server an account's calls use: its AoR parameters first,
// then the configuration file's; turned off, an account uses none.
TEST(SipuaNat, AccountsTakeTheirOwnSettingOrTheConfigurationsOne) {
  SipuaStack stack;
  ASSERT_EQ(0, stack.init_err());
  struct sipua_config saved = *sipua_config();
  stack.Do([] {
    struct sipua_config* config = sipua_config();
    snprintf(config->medianat, sizeof(config->medianat), "ice");
    snprintf(config->stun_server, sizeof(config->stun_server), "stun:192.0.2.1:3478");
    struct ua* plain = nullptr;
    struct ua* own = nullptr;
    struct ua* off = nullptr;
    EXPECT_EQ(0, ua_alloc(&plain, "<sip:a@127.0.0.1>;regint=0"));
    EXPECT_EQ(0, ua_alloc(&own, "<sip:b@127.0.0.1>;regint=0;medianat=turn;stunserver=turn:192.0.2.9;"
                                "stunuser=b;stunpass=secret"));
    EXPECT_EQ(0, ua_alloc(&off, "<sip:c@127.0.0.1>;regint=0"));
    account_set_medianat(ua_account(off), nullptr);
    EXPECT_STREQ("ice", account_medianat(ua_account(plain)));
    EXPECT_STREQ("stun:192.0.2.1:3478", account_stun_server(ua_account(plain)));
    EXPECT_STREQ("turn", account_medianat(ua_account(own)));
    EXPECT_STREQ("turn:192.0.2.9", account_stun_server(ua_account(own)));
    EXPECT_EQ(nullptr, account_medianat(ua_account(off)));
    // The NAT parameters are the stack's own, not custom ones.
    EXPECT_EQ(nullptr, account_param(ua_account(own), "stunpass"));
    ua_destroy(plain);
    ua_destroy(own);
    ua_destroy(off);
    return 0;
  });
  *sipua_config() = saved;
}

// The configuration file carries the media NAT and redial keys.
TEST(SipuaNat, TheConfigurationFileSetsMediaNatAndRedials) {
  char folder[] = "/tmp/sipuanat.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  std::string path = std::string(folder) + "/config";
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, file);
  fputs("medianat\tstun\nstunserver\tstun:198.51.100.7:3478\nredial_attempts\t3\nredial_delay\t9\n", file);
  fclose(file);
  struct sipua_config saved = *sipua_config();
  std::string saved_folder = sipua_conf_path();
  sipua_conf_path_set(folder);
  ASSERT_EQ(0, sipua_configure());
  EXPECT_STREQ("stun", sipua_config()->medianat);
  EXPECT_STREQ("stun:198.51.100.7:3478", sipua_config()->stun_server);
  EXPECT_EQ(3u, sipua_config()->redial_attempts);
  EXPECT_EQ(9u, sipua_config()->redial_delay);
  sipua_conf_path_set(saved_folder.c_str());
  *sipua_config() = saved;
  unlink(path.c_str());
  rmdir(folder);
}
