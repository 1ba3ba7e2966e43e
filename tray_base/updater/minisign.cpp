#include "tray_base/updater/minisign.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace lumaro {

namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kKeyIdBytes = 8;

std::optional<std::string> decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t written = 0;
  // No characters are ignored and the whole input must be consumed (b64_end is null).
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &written, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

std::string undecodable(std::string_view text) {
  return "failed to decode base64 `" + std::string(text) +
         "`: it must be valid Base64 text; the public key must be the Base64 text of a minisign public key "
         "file, and the signature must be the contents of the `.sig` file produced by the packaging tool, "
         "as a string";
}

// The lines of a minisign file, without line ends; a final empty line is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

Result<PublicKey> parse_public_key(std::string_view file) {
  auto lines = split_lines(file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail(std::string(kInvalidEncoding));
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES)
    return fail(std::string(kInvalidEncoding));
  if (raw->compare(0, 2, "Ed") != 0) return fail("Unexpected signature algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, key.key.size());
  return key;
}

Result<Signature> parse_signature(std::string_view file) {
  auto lines = split_lines(file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail(std::string(kInvalidEncoding));
  }
  auto raw = decode_base64(lines[1]);
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) return fail(std::string(kInvalidEncoding));
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return fail("This signature algorithm is not supported by this implementation");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(sig.signature.data(), raw->data() + 2 + kKeyIdBytes, sig.signature.size());
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail(std::string(kInvalidEncoding));
  std::memcpy(sig.global_signature.data(), global->data(), global->size());
  return sig;
}

bool ed25519_valid(const unsigned char* signature, const unsigned char* message, size_t length,
                   const PublicKey& key) {
  return crypto_sign_verify_detached(signature, message, length, key.key.data()) == 0;
}

}  // namespace

Status verify_minisign(std::string_view data, std::string_view pubkey_base64,
                       std::string_view signature_base64) {
  if (sodium_init() < 0) return fail("minisign: the crypto library could not be initialised");

  auto key_file = decode_base64(pubkey_base64);
  if (!key_file) return fail(undecodable(pubkey_base64));
  auto sig_file = decode_base64(signature_base64);
  if (!sig_file) return fail(undecodable(signature_base64));

  const PublicKey key = LUMARO_TRY(parse_public_key(*key_file));
  const Signature sig = LUMARO_TRY(parse_signature(*sig_file));

  if (sig.key_id != key.key_id) {
    return fail("The signature was created with a different key than the one provided");
  }

  bool valid;
  if (sig.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    valid = ed25519_valid(sig.signature.data(), digest.data(), digest.size(), key);
  } else {
    valid = ed25519_valid(sig.signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size(), key);
  }
  if (!valid) return fail("The signature verification failed");

  // The trusted comment is bound to the signature by a second signature over both.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_message += sig.trusted_comment;
  if (!ed25519_valid(sig.global_signature.data(),
                     reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                     key)) {
    return fail("The signature verification failed");
  }
  return ok();
}

}  // namespace lumaro
