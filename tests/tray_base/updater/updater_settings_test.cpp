/*
 * Feeds raw JSON text to parse_updater_settings and checks what comes back: parsed settings, or an
 * error string that begins with `plugins.updater: `. The first tests cover accepted input and the
 * values that stand in for absent keys. The later ones cover which endpoint protocols are let
 * through and the exact wording of refusals. No state is shared between the tests, so they can run
 * in any order.
 */
#include "tray_base/updater/updater_settings.h"

#include <gtest/gtest.h>

namespace lumaro {
namespace {

// `somethingElse` is in the input to show that an unknown key is ignored, not refused. The second
// endpoint must come back with its `{{target}}` and `{{current_version}}` placeholders intact, so
// parsing accepts them in a URL without filling them in.
TEST(UpdaterSettings, ReadsEveryKey) {
  auto settings = parse_updater_settings(R"({
    "endpoints": ["https://a.example/latest.json", "https://b.example/{{target}}/{{current_version}}"],
    "pubkey": "cHVia2V5",
    "windows": {"installMode": "quiet", "installerArgs": ["/D=C:\\x", "--flag"]},
    "dangerousAcceptInvalidCerts": true,
    "dangerousAcceptInvalidHostnames": true,
    "somethingElse": 1
  })");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->endpoints,
            (std::vector<std::string>{"https://a.example/latest.json",
                                      "https://b.example/{{target}}/{{current_version}}"}));
  EXPECT_EQ(settings->pubkey, "cHVia2V5");
  EXPECT_EQ(settings->install_mode, InstallMode::quiet);
  EXPECT_EQ(settings->installer_args, (std::vector<std::string>{"/D=C:\\x", "--flag"}));
  // This flag is the one left out of the input, so it must stay false although both certificate
  // and hostname flags are on.
  EXPECT_FALSE(settings->dangerous_insecure_transport_protocol);
  EXPECT_TRUE(settings->dangerous_accept_invalid_certs);
  EXPECT_TRUE(settings->dangerous_accept_invalid_hostnames);
}

TEST(UpdaterSettings, DefaultsWhenKeysAreAbsent) {
  auto settings = parse_updater_settings(R"({"pubkey": "k"})");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_TRUE(settings->endpoints.empty());  // accepted here; creating an updater fails later
  EXPECT_EQ(settings->install_mode, InstallMode::passive);
  EXPECT_TRUE(settings->installer_args.empty());
  EXPECT_FALSE(settings->dangerous_insecure_transport_protocol);
  EXPECT_FALSE(settings->dangerous_accept_invalid_certs);
  EXPECT_FALSE(settings->dangerous_accept_invalid_hostnames);
}

TEST(UpdaterSettings, InstallModes) {
  struct Case {
    const char* mode;
    InstallMode expected;
  } cases[] = {
      {"basicUi", InstallMode::basic_ui}, {"quiet", InstallMode::quiet}, {"passive", InstallMode::passive}};
  for (const auto& c : cases) {
    // The mode is spliced into the JSON, so `quiet` gives `{"pubkey": "k", "windows":
    // {"installMode": "quiet"}}`.
    auto settings = parse_updater_settings(std::string(R"({"pubkey": "k", "windows": {"installMode": ")") +
                                           c.mode + "\"}}");
    ASSERT_TRUE(settings.has_value()) << c.mode << ": " << settings.error();
    EXPECT_EQ(settings->install_mode, c.expected) << c.mode;
  }
}

// One insecure endpoint refuses the whole list, as in the second case, where an `https` entry
// comes first. Only `dangerousInsecureTransportProtocol` lets `http` through.
TEST(UpdaterSettings, InsecureTransportOnlyWhenAllowed) {
  struct Case {
    const char* json;
    bool accepted;
  } cases[] = {
      {R"({"pubkey": "k", "endpoints": ["http://a.example/latest.json"]})", false},
      {R"({"pubkey": "k", "endpoints": ["https://a.example/x", "http://b.example/x"]})", false},
      {R"({"pubkey": "k", "endpoints": ["ftp://a.example/latest.json"]})", false},
      {R"({"pubkey": "k", "endpoints": ["http://a.example/x"], "dangerousInsecureTransportProtocol": true})",
       true},
      {R"({"pubkey": "k", "endpoints": ["https://a.example/x"]})", true},
  };
  for (const auto& c : cases) {
    auto settings = parse_updater_settings(c.json);
    EXPECT_EQ(settings.has_value(), c.accepted) << c.json;
    // EXPECT_EQ does not end the test, so this guard avoids reading an error from a result that
    // was wrongly accepted.
    if (!c.accepted && !settings) {
      EXPECT_EQ(settings.error(),
                "plugins.updater: The configured updater endpoint must use a secure protocol like `https`.")
          << c.json;
    }
  }
}

// The messages are compared in full, so any change of wording must be made here too. A repeated
// key is refused even when both values are equal.
TEST(UpdaterSettings, BadSectionsNameTheSectionAndTheReason) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({})", "plugins.updater: missing field `pubkey`"},
      {R"({"pubkey": 5})", "plugins.updater: `pubkey` must be a string"},
      {R"({"pubkey": "k", "endpoints": "https://a.example"})",
       "plugins.updater: `endpoints` must be a list of strings"},
      {R"({"pubkey": "k", "endpoints": ["not a url"]})", "plugins.updater: invalid endpoint URL `not a url`"},
      {R"({"pubkey": "k", "windows": {"installMode": "silent"}})",
       "plugins.updater: unknown `installMode` `silent`, expected one of `basicUi`, `quiet`, `passive`"},
      {R"({"pubkey": "k", "windows": {"installerArgs": [1]}})",
       "plugins.updater: `installerArgs` must be a list of strings"},
      {R"({"pubkey": "k", "dangerousAcceptInvalidCerts": "yes"})",
       "plugins.updater: `dangerousAcceptInvalidCerts` must be true or false"},
      {R"({"pubkey": "k", "pubkey": "k"})", "plugins.updater: duplicate key `pubkey`"},
      {R"([])", "plugins.updater: the section must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto settings = parse_updater_settings(c.json);
    ASSERT_FALSE(settings.has_value()) << c.json;
    EXPECT_EQ(settings.error(), c.error) << c.json;
  }
  // For JSON that breaks off, only the prefix is pinned, which leaves the rest of the message free
  // to change.
  auto broken = parse_updater_settings("{");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("plugins.updater: ")) << broken.error();
}

}  // namespace
}  // namespace lumaro
