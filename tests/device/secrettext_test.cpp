// Secrets in the lines that report a text that does not parse: every JSON
// and INI reader of the device gets broken texts carrying each kind of
// secret, and no secret reaches the log, while the reader's error line does.
#include "Common/SecretText.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Common/AdvanceSetting.h"
#include "Common/CustomerConfig.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceConfig.h"
#include "Common/Global.h"
#include "Common/Log.h"
#include "Common/SystemInit.h"
#include "LogLines.h"
#include "TestRoot.h"

namespace {

struct Secret {
  const char* key;
  const char* value;  // never to be seen in the log
};
const Secret kSecrets[] = {
    {"AdminPswd", "Pw4711x"},
    {"Password", "Sesame93q"},
    {"BindEvidence", "7d3f0a52-9c1e-4b6a-8e2d-1f5c3b9a7e64"},
    {"DTMFLockCode", "2468135"},
    {"Token", "tk-88a1f0c3e9"},
    {"auth_pass", "Relay77pass"},
    // Key names written with JSON escapes: raw text never shows the name.
    {"Bind\\u0045vidence", "5b1e7c40-2d9a-4f3e-9c61-0a8b7d2e4f15"},
    {"AdminP\\u0073wd", "Pw0815y"},
    {"\\u0054oken", "tk-31c9e2a7d0"},
};

// Broken texts around a secret: the error before it (so the parser's error
// position shows it), after it, and a text cut off inside it.
std::vector<std::string> BrokenTexts(const Secret& secret) {
  const std::string member = std::string("\"") + secret.key + "\":\"" + secret.value + "\"";
  return {
      "{\"Volume\":\"7\",," + member + "}",
      "{" + member + ",\"Volume\":}",
      "{\"Volume\":\"7\"," + member.substr(0, member.size() - 3),
      "[" + member + "]",
  };
}

struct Reader {
  const char* name;
  std::function<void(TestRoot&, const std::string&)> read;
  const char* error_line;  // a part of the line the reader logs for a broken text
};

// Every reader of received or stored JSON texts of the device.
std::vector<Reader> Readers() {
  return {
      {"customer configuration",
       [](TestRoot&, const std::string& text) {
         CustomerConfig record = *GetCustomerConfig();
         ParseCustomerConfig(text.c_str(), &record);
       },
       "JSON parse error:"},
      {"hardware description",
       [](TestRoot&, const std::string& text) {
         StaticConfig record = *GetStaticConfig();
         ParseConfigText(text.c_str(), &record);
       },
       "error:"},
      {"advanced settings (monitor command 65)",
       [](TestRoot&, const std::string& text) { SaveAdvanceConfig(text.c_str()); }, "error:"},
      {"bind door answer",
       [](TestRoot&, const std::string& text) {
         struct sockaddr_in from = {};
         from.sin_family = AF_INET;
         inet_pton(AF_INET, "10.0.0.9", &from.sin_addr);
         SendConnectDoorFeedback(text.c_str(), &from);
       },
       "error:"},
      {"monitor message",
       [](TestRoot&, const std::string& text) { cJSON_Delete(ParseJsonObjectLogged(text.c_str(), "Monitor")); },
       "error:"},
      {"maintenance file",
       [](TestRoot& root, const std::string& text) {
         root.WriteFile("/DeviceInfo/maintenance.conf", text);
         LoadMaintenanceConfig();
       },
       "JSON parse error:"},
      {"volume table",
       [](TestRoot& root, const std::string& text) {
         root.WriteFile("/customer/conf/Volumes.json", text);
         SetVolume(5);
       },
       "Error parsing JSON:"},
  };
}

// Texts that parse and name the secret more than once, at the top, nested
// and inside an array: the parser keeps every member, and so must the mask.
std::vector<std::string> DuplicateTexts(const Secret& secret) {
  const std::string key = std::string("\"") + secret.key + "\":";
  const std::string value = std::string("\"") + secret.value + "\"";
  return {
      "{\"Volume\":\"7\"," + key + "\"decoy\"," + key + value + "}",
      "{" + key + value + ",\"Volume\":\"7\"," + key + value + "," + key + "\"\"}",
      "{\"Inner\":{" + key + "\"decoy\"," + key + value + "},\"Volume\":\"7\"}",
      "{\"List\":[{" + key + "1," + key + value + "}]," + key + "\"decoy\"}",
  };
}

}  // namespace

TEST(SecretText, ParseErrorLinesNeverShowASecret) {
  // Every broken text's line is said and checked: no period between lines.
  LogThrottleSite::SetPeriodOfAll(0);
  for (const Reader& reader : Readers()) {
    for (const Secret& secret : kSecrets) {
      for (const std::string& text : BrokenTexts(secret)) {
        SCOPED_TRACE(std::string(reader.name) + ": " + text);
        TestRoot root;
        LogLines log;
        reader.read(root, text);
        EXPECT_FALSE(log.Mentions(secret.value));
        // The cut-off and the array texts may fail before the reader's own
        // line (an array is no object); the others show the error line.
        if (text[0] == '{' && text.back() == '}') {
          EXPECT_TRUE(log.Mentions(reader.error_line));
        }
      }
    }
  }
}

// The same readers with texts that name a secret twice: every copy is masked.
TEST(SecretText, DuplicateSecretMembersNeverReachTheLog) {
  // Every broken text's line is said and checked: no period between lines.
  LogThrottleSite::SetPeriodOfAll(0);
  for (const Reader& reader : Readers()) {
    for (const Secret& secret : kSecrets) {
      for (const std::string& text : DuplicateTexts(secret)) {
        SCOPED_TRACE(std::string(reader.name) + ": " + text);
        TestRoot root;
        LogLines log;
        reader.read(root, text);
        EXPECT_FALSE(log.Mentions(secret.value));
      }
    }
  }
}

// The INI settings file: a broken file with a secret behind the broken line
// loads what it can and logs none of it.
TEST(SecretText, BrokenSettingsFileLogsNoSecret) {
  TestRoot root;
  LogLines log;
  root.WriteFile("/DeviceInfo/UserSetting.conf",
                 "[SIP]\nSIPServerPort=50a\n[SIP\nSIPPassword=Sesame93q\nSIPDTMFLock=2468135\n"
                 "[UserSetting]\nPublicRTSPPassword=Pw4711x\nPublicRTSPEn=7\n");
  LoadUserSetting();
  for (const char* value : {"Sesame93q", "2468135", "Pw4711x"}) EXPECT_FALSE(log.Mentions(value)) << value;
}

TEST(SecretText, MaskingKeepsTheRestOfTheMessage) {
  EXPECT_EQ(MaskSecrets("{\"BindEvidence\":\"abc\",\"Volume\":7,\"Inner\":{\"Password\":\"x\"}}"),
            "{\"BindEvidence\":\"***\",\"Volume\":7,\"Inner\":{\"Password\":\"***\"}}");
  EXPECT_EQ(MaskSecrets("{\"Password\":\"\"}"), "{\"Password\":\"\"}");  // nothing to hide
  // The parser decodes escaped names, so the mask sees the name the device reads.
  EXPECT_EQ(MaskSecrets("{\"Bind\\u0045vidence\":\"abc\",\"AdminP\\u0073wd\":\"1234\",\"Volume\":7}"),
            "{\"BindEvidence\":\"***\",\"AdminPswd\":\"***\",\"Volume\":7}");
  // Every member of a secret name, not only the first of them.
  const std::pair<const char*, const char*> duplicates[] = {
      {"{\"AdminPswd\":\"a\",\"AdminPswd\":\"secret\"}", "{\"AdminPswd\":\"***\",\"AdminPswd\":\"***\"}"},
      {"{\"Password\":\"x\",\"Volume\":7,\"Password\":\"y\",\"Password\":\"\"}",
       "{\"Password\":\"***\",\"Volume\":7,\"Password\":\"***\",\"Password\":\"\"}"},
      {"{\"Volume\":1,\"Token\":\"a\",\"Token\":\"b\"}", "{\"Volume\":1,\"Token\":\"***\",\"Token\":\"***\"}"},
      {"{\"Password\":\"a\",\"Password\":12345,\"Password\":{\"x\":\"y\"},\"Password\":[\"z\"]}",
       "{\"Password\":\"***\",\"Password\":\"***\",\"Password\":\"***\",\"Password\":\"***\"}"},
      {"{\"AdminPswd\":\"a\",\"AdminP\\u0073wd\":\"b\"}", "{\"AdminPswd\":\"***\",\"AdminPswd\":\"***\"}"},
      {"{\"Inner\":{\"DTMFLockCode\":\"1\",\"DTMFLockCode\":\"2\"},"
       "\"List\":[{\"auth_pass\":\"p\",\"auth_pass\":\"q\"}]}",
       "{\"Inner\":{\"DTMFLockCode\":\"***\",\"DTMFLockCode\":\"***\"},"
       "\"List\":[{\"auth_pass\":\"***\",\"auth_pass\":\"***\"}]}"},
  };
  for (const auto& [text, shown] : duplicates) EXPECT_EQ(MaskSecrets(text), shown) << text;
  // The tree form masks a copy and leaves the caller's tree as it was.
  cJSON* tree = cJSON_Parse("{\"Token\":\"a\",\"Token\":\"b\"}");
  EXPECT_EQ(MaskSecrets(tree), "{\"Token\":\"***\",\"Token\":\"***\"}");
  char* kept = cJSON_PrintUnformatted(tree);
  EXPECT_STREQ(kept, "{\"Token\":\"a\",\"Token\":\"b\"}");
  cJSON_free(kept);
  cJSON_Delete(tree);
  // Keys of the cloud link, PINs and the codes that open a door are secrets
  // too; names that merely hold "code" or "pin" are not.
  const std::pair<const char*, const char*> names[] = {
      {"{\"localKey\":\"k1\",\"auth_key\":\"k2\",\"WiegandKeyEn\":1}",
       "{\"localKey\":\"***\",\"auth_key\":\"***\",\"WiegandKeyEn\":1}"},
      {"{\"Pin\":\"1234\",\"UnlockPin\":5678,\"PinCode\":\"0000\",\"UnlockCode\":\"99\",\"GateCode\":\"7\","
       "\"QRCode\":\"VISIT-42\",\"VideoCodeType\":\"H264\",\"Mapping\":\"m\",\"Ping\":2,\"errorCode\":3}",
       "{\"Pin\":\"***\",\"UnlockPin\":\"***\",\"PinCode\":\"***\",\"UnlockCode\":\"***\",\"GateCode\":\"***\","
       "\"QRCode\":\"***\",\"VideoCodeType\":\"H264\",\"Mapping\":\"m\",\"Ping\":2,\"errorCode\":3}"},
  };
  for (const auto& [text, shown] : names) EXPECT_EQ(MaskSecrets(text), shown) << text;
  // A broken text shows only its length and where it broke.
  std::string error;
  EXPECT_EQ(ParseJsonText("{\"Volume\":,\"Mode\":1}", &error), nullptr);
  EXPECT_EQ(error, "<20 bytes, not JSON at byte 10>");
  EXPECT_EQ(ParseJsonText("{\"Volume\":,\"Pwd\":1}", &error), nullptr);
  EXPECT_EQ(error, "<19 bytes, not JSON at byte 10>");
  EXPECT_EQ(MaskSecrets("{\"Volume\":,\"Pwd\":1}"), "<19 bytes, not JSON at byte 10>");
}
