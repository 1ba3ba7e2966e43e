// Verification of minisign signatures (Ed25519; the pre-hashed BLAKE2b-512 form and the legacy
// form), as produced by the release packaging.
#pragma once

#include <string_view>

#include "base/result.h"

namespace lumaro {

// Verifies `data` against a signature, both keys given as the Base64 text of the whole minisign
// file (public key file, signature file). Succeeds only when the key ids match, the signature
// over the data is valid and the global signature over the signature and its trusted comment is
// valid. Error texts:
//   "The signature was created with a different key than the one provided"
//   "The signature verification failed"
//   "Unexpected signature algorithm" (the public key is not an Ed25519 minisign key)
//   "This signature algorithm is not supported by this implementation"
//   "Invalid encoding in minisign data"
// and, for outer Base64 that does not decode, a text that quotes it.
Status verify_minisign(std::string_view data, std::string_view pubkey_base64,
                       std::string_view signature_base64);

}  // namespace lumaro
