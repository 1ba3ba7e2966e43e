// Signature checks against signatures the real minisign tool made at build time
// (make_minisign_fixtures.sh), for the builds whose tests cannot run the tool themselves.
#include <gtest/gtest.h>

#include <string>

#include "base/wide.h"
#include "tests/tray_base/updater/tools.h"
#include "tray_base/updater/minisign.h"

namespace lumaro {
namespace {

using testing::base64;
using testing::read_text;

// The build names the folder as the build machine does; under wine that machine's root is Z:.
std::filesystem::path fixture(const std::string& name) {
  std::string dir = LUMARO_MINISIGN_FIXTURES;
#ifdef _WIN32
  if (dir.starts_with('/')) dir.insert(0, "Z:");
#endif
  return utf8_path(dir) / name;
}

TEST(MinisignFixtures, ToolSignaturesVerifyAndTamperingIsCaught) {
  const std::string package = read_text(fixture("package.bin"));
  ASSERT_EQ(package.size(), 41u);
  const std::string pubkey = base64(read_text(fixture("release.pub")));
  for (const char* sig : {"package.prehashed.minisig", "package.legacy.minisig"}) {
    auto status = verify_minisign(package, pubkey, base64(read_text(fixture(sig))));
    EXPECT_TRUE(status.has_value()) << sig << ": " << status.error();
  }

  std::string tampered = package;
  tampered.back() ^= 1;
  struct Case {
    const char* what;
    std::string data;
    std::string pubkey;
    const char* signature;
    const char* error;
  } cases[] = {
      {"another key", package, pubkey, "package.other.minisig",
       "The signature was created with a different key than the one provided"},
      {"the other key's own check", tampered, base64(read_text(fixture("other.pub"))),
       "package.other.minisig", "The signature verification failed"},
      {"tampered, pre-hashed", tampered, pubkey, "package.prehashed.minisig",
       "The signature verification failed"},
      {"tampered, legacy", tampered, pubkey, "package.legacy.minisig", "The signature verification failed"},
  };
  for (const auto& c : cases) {
    auto status = verify_minisign(c.data, c.pubkey, base64(read_text(fixture(c.signature))));
    ASSERT_FALSE(status.has_value()) << c.what;
    EXPECT_EQ(status.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace lumaro
