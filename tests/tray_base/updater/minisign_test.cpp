/*
 * Makes real key pairs and signatures with the helpers, damages them in one place at a time, and
 * checks the exact error verify_minisign gives. The fixture creates one folder and two key pairs
 * for all tests, which sign the same package bytes with them. Keys and signatures reach the
 * verifier as Base64 of the whole minisign file, so a test that damages one line works on the
 * plain text and then encodes the file again. Some lines are Base64 themselves, which is why a few
 * cases decode and encode twice.
 */
#include "tray_base/updater/minisign.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/tray_base/updater/tools.h"

namespace lumaro {
namespace {

using testing::base64;
using testing::MinisignKey;
using testing::TempDir;
using testing::unbase64;

// Line `index` of a minisign file, without its line end.
std::string line_of(const std::string& file, size_t index) {
  size_t start = 0;
  // The file must have at least index line ends: a failed find gives npos, and npos + 1 wraps
  // round to 0, the first line again.
  for (size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  // On a last line without a line end the count is huge, and substr cuts it to what is left.
  return file.substr(start, file.find('\n', start) - start);
}

// One key pair for the whole suite: key generation is the slow part.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first, because both key pairs are made inside it.
    dir_ = new TempDir;
    key_ = new MinisignKey(dir_->path(), "release");
    other_ = new MinisignKey(dir_->path(), "other");
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the folder goes last, after the keys that were made in it.
    delete other_;
    delete key_;
    delete dir_;
  }

  // Replaces line `index` of a signature file.
  static std::string with_line(const std::string& file, size_t index, const std::string& line) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < file.size()) {
      // The text must end with a line end. Without one, find gives npos and start would go back to
      // 0 instead of past the end.
      size_t end = file.find('\n', start);
      lines.push_back(file.substr(start, end - start));
      start = end + 1;
    }
    // at() throws for a line the file does not have, so a wrong index cannot pass unnoticed.
    lines.at(index) = line;
    std::string out;
    // Each line gets its line end back, so the lines not replaced come out byte for byte as they
    // were.
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  // Static, because googletest builds a new fixture object for every test while the keys must
  // outlive them all.
  static inline TempDir* dir_ = nullptr;
  static inline MinisignKey* key_ = nullptr;
  static inline MinisignKey* other_ = nullptr;
  // A literal with the size taken from the literal itself: it holds a NUL byte.
  static constexpr char kPackage[] = "!<arch>\ndebian-binary   \0\x01\x02 package bytes";
  // sizeof counts the closing NUL of the literal, hence the - 1. Without a length the string would
  // stop at the NUL inside the package.
  const std::string package_ = std::string(kPackage, sizeof kPackage - 1);
};

TEST_F(Minisign, AcceptsPrehashedAndLegacySignatures) {
  for (auto mode : {MinisignKey::Mode::prehashed, MinisignKey::Mode::legacy}) {
    const std::string sig = key_->sign(package_, mode);
    auto status = verify_minisign(package_, key_->pubkey_setting(), base64(sig));
    EXPECT_TRUE(status.has_value()) << (mode == MinisignKey::Mode::legacy ? "legacy: " : "prehashed: ")
                                    << status.error();
  }
  // The two forms differ in their algorithm bytes: "ED" for pre-hashed, "Ed" for legacy.
  EXPECT_EQ(unbase64(line_of(key_->sign(package_), 1)).substr(0, 2), "ED");
  EXPECT_EQ(unbase64(line_of(key_->sign(package_, MinisignKey::Mode::legacy), 1)).substr(0, 2), "Ed");
}

TEST_F(Minisign, RejectsWhatDoesNotVerify) {
  const std::string sig = key_->sign(package_);
  const std::string legacy = key_->sign(package_, MinisignKey::Mode::legacy);
  std::string tampered = package_;
  // Flips the lowest bit of the last byte, 's' to 'r', so the length stays the same and only the
  // content differs.
  tampered.back() ^= 1;
  // In the trusted comment case the package and its own signature still fit together; the failure
  // comes from the global signature, which covers the comment. A foreign key has its own message,
  // told apart from a signature that does not fit.
  struct Case {
    const char* what;
    std::string data;
    std::string pubkey;
    std::string signature;
    const char* error;
  } cases[] = {
      {"another key", package_, key_->pubkey_setting(), base64(other_->sign(package_)),
       "The signature was created with a different key than the one provided"},
      {"tampered package", tampered, key_->pubkey_setting(), base64(sig),
       "The signature verification failed"},
      {"tampered package, legacy", tampered, key_->pubkey_setting(), base64(legacy),
       "The signature verification failed"},
      {"tampered trusted comment", package_, key_->pubkey_setting(),
       base64(with_line(sig, 2, "trusted comment: timestamp:0\tfile:evil")),
       "The signature verification failed"},
      {"empty package", "", key_->pubkey_setting(), base64(sig), "The signature verification failed"},
  };
  for (const auto& c : cases) {
    auto status = verify_minisign(c.data, c.pubkey, c.signature);
    ASSERT_FALSE(status.has_value()) << c.what;
    EXPECT_EQ(status.error(), c.error) << c.what;
  }
}

TEST_F(Minisign, MalformedKeysAndSignatures) {
  const std::string sig = key_->sign(package_);
  const std::string pub = unbase64(key_->pubkey_setting());
  // The signature line with other algorithm bytes, and a public key with other algorithm bytes.
  std::string raw_sig = unbase64(line_of(sig, 1));
  // "ED" becomes "XD", a form that is neither pre-hashed nor legacy.
  raw_sig[0] = 'X';
  std::string raw_key = unbase64(line_of(pub, 1));
  // "Ed" becomes "ED", which is known for signatures but not accepted for a public key.
  raw_key[1] = 'D';
  struct Case {
    const char* what;
    std::string pubkey;
    std::string signature;
    const char* error;
  } cases[] = {
      {"unknown signature algorithm", key_->pubkey_setting(), base64(with_line(sig, 1, base64(raw_sig))),
       "This signature algorithm is not supported by this implementation"},
      {"public key of another algorithm", base64(with_line(pub, 1, base64(raw_key))), base64(sig),
       "Unexpected signature algorithm"},
      {"signature line not Base64", key_->pubkey_setting(), base64(with_line(sig, 1, "not*base64")),
       "Invalid encoding in minisign data"},
      {"short signature line", key_->pubkey_setting(), base64(with_line(sig, 1, base64("EDshort"))),
       "Invalid encoding in minisign data"},
      {"global signature missing", key_->pubkey_setting(),
       base64(sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1)), "Invalid encoding in minisign data"},
      {"no trusted comment prefix", key_->pubkey_setting(), base64(with_line(sig, 2, "comment: x")),
       "Invalid encoding in minisign data"},
      {"public key without its comment line", base64(line_of(pub, 1) + "\n"), base64(sig),
       "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    auto status = verify_minisign(package_, c.pubkey, c.signature);
    ASSERT_FALSE(status.has_value()) << c.what;
    EXPECT_EQ(status.error(), c.error) << c.what;
  }
}

TEST_F(Minisign, UndecodableBase64IsQuoted) {
  auto bad_sig = verify_minisign(package_, key_->pubkey_setting(), "not base64!");
  ASSERT_FALSE(bad_sig.has_value());
  EXPECT_EQ(bad_sig.error(),
            "failed to decode base64 `not base64!`: it must be valid Base64 text; the public key must be the "
            "Base64 "
            "text of a minisign public key file, and the signature must be the contents of the `.sig` file "
            "produced by the packaging tool, as a string");
  // The signature is a good one here, so the error can only be about the key, and the quoted text
  // shows which value was refused.
  auto bad_key = verify_minisign(package_, "%%%", base64(key_->sign(package_)));
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_TRUE(bad_key.error().starts_with("failed to decode base64 `%%%`")) << bad_key.error();
}

}  // namespace
}  // namespace lumaro
