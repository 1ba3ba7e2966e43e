// The minisign public key and signature as the updater receives them: the key from the
// configuration, the signature from the release manifest, both the Base64 text of a whole minisign
// file. The first byte chooses how the rest is used:
//   0: data NUL key-text NUL signature-text, passed as they are (the outer Base64 included);
//   1: data NUL key-file NUL signature-file, Base64-encoded here, so that the files' own lines are
//      what varies;
//   2, 3: data NUL trusted-comment, signed here with a fixed key (2: the pre-hashed form, 3: the
//      legacy form); that signature must verify, and must fail for other data or another comment.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tray_base/updater/minisign.h"

namespace lumaro {
namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string bytes_of(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

struct SignedFiles {
  std::string key_text;        // Base64 of the public key file
  std::string signature_text;  // Base64 of the signature file
};

// Signs `data` with a fixed key and writes `shown_comment` as the trusted comment line; the
// global signature covers `trusted_comment`, so the two differ only to tamper with the file.
SignedFiles sign(std::string_view data, std::string_view trusted_comment, std::string_view shown_comment,
                 bool prehashed) {
  static const auto keys = [] {
    struct Keys {
      std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
      std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
    } k;
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed;
    seed.fill(7);
    crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
    return k;
  }();
  const std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
  std::string_view message = data;
  if (prehashed) {
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    message = {reinterpret_cast<const char*>(digest.data()), digest.size()};
  }
  std::array<unsigned char, crypto_sign_BYTES> signature;
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), keys.sk.data());
  const std::string global_message =
      bytes_of(signature.data(), signature.size()) + std::string(trusted_comment);
  std::array<unsigned char, crypto_sign_BYTES> global;
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), keys.sk.data());

  const std::string key_file = "untrusted comment: minisign public key 0807060504030201\n" +
                               base64("Ed" + key_id + bytes_of(keys.pk.data(), keys.pk.size())) + "\n";
  const std::string signature_file =
      "untrusted comment: signature from minisign secret key\n" +
      base64((prehashed ? "ED" : "Ed") + key_id + bytes_of(signature.data(), signature.size())) + "\n" +
      "trusted comment: " + std::string(shown_comment) + "\n" +
      base64(bytes_of(global.data(), global.size())) + "\n";
  return {base64(key_file), base64(signature_file)};
}

}  // namespace
}  // namespace lumaro

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lumaro;
  if (size == 0) return 0;
  const int mode = data[0] % 4;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);

  if (mode == 0 || mode == 1) {
    auto parts = fuzz::split_parts(rest, 3);
    if (mode == 0) {
      (void)verify_minisign(parts[0], parts[1], parts[2]);
    } else {
      (void)verify_minisign(parts[0], base64(parts[1]), base64(parts[2]));
    }
    return 0;
  }

  auto parts = fuzz::split_parts(rest, 2);
  // A comment is one line of the file: line breaks in it would make it another file.
  std::string comment(parts[1]);
  std::erase(comment, '\n');
  std::erase(comment, '\r');
  const bool prehashed = mode == 2;
  const SignedFiles files = sign(parts[0], comment, comment, prehashed);
  auto verified = verify_minisign(parts[0], files.key_text, files.signature_text);
  fuzz::require(verified.has_value(), "a valid signature verifies");
  const std::string other_data = std::string(parts[0]) + "!";
  fuzz::require(!verify_minisign(other_data, files.key_text, files.signature_text).has_value(),
                "a signature does not verify other data");
  const SignedFiles tampered = sign(parts[0], comment, comment + "!", prehashed);
  fuzz::require(!verify_minisign(parts[0], tampered.key_text, tampered.signature_text).has_value(),
                "a signature does not verify with another trusted comment");
  return 0;
}
