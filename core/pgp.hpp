#pragma once
// OpenPGP for mail bodies: an account's key pair, encryption of a body to a recipient key, and
// recognition and decryption of an encrypted body. Texts in, texts out; no state, no files.

#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace dravenor::pgp {

struct KeyPair {
    std::string public_armored;
    std::string secret_armored;
};

// A new Ed25519 primary key with a Curve25519 encryption subkey for "name <email>".
Result<KeyPair> generate_key_pair(std::string_view name, std::string_view email);

// Encrypts the text to the first key of each armored public key text.
Result<std::string> encrypt_for(std::string_view plain, const std::vector<std::string>& keys);

// True when the text contains "BEGIN PGP MESSAGE".
bool looks_encrypted(std::string_view text);

// Decrypts an armored message (text before the armor allowed) with an armored secret key.
Result<std::string> decrypt(std::string_view armored, std::string_view secret_key_armored);

}  // namespace dravenor::pgp
