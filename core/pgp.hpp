#pragma once
// OpenPGP for mail bodies: an account's key pair, encryption of a body to a recipient key, and
// recognition and decryption of an encrypted body. Texts in, texts out; no state, no files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace dravenor::pgp {

struct KeyPair {
    std::string public_armored;
    std::string secret_armored;
};

inline constexpr const char* no_recipient_text = "Kein Empfänger-Schlüssel angegeben";
inline constexpr const char* no_encryption_subkey_text = "Empfängerschlüssel hat keinen Verschlüsselungs-Subkey";
inline constexpr const char* invalid_utf8_text = "stream did not contain valid UTF-8";
inline constexpr const char* no_secret_key_text = "Kein privater Schlüssel gefunden";
inline constexpr const char* not_protected_text = "Nachricht ist nicht integritätsgeschützt verschlüsselt";

// A new Ed25519 primary key with a Curve25519 encryption subkey for "name <email>" (just
// "<email>" when the name is blank), unprotected and without expiry. Fails only when the random
// source or libcrypto does, with its text.
Result<KeyPair> generate_key_pair(std::string_view name, std::string_view email);

// The user id of a generated key: "name <email>", or "<email>" for a blank name.
std::string user_id_for(std::string_view name, std::string_view email);

// Encrypts the text to the first key of each armored public key text (to its first subkey
// flagged for encryption), as one armored "PGP MESSAGE". Fails with no_recipient_text for an
// empty list, no_encryption_subkey_text for a key without such a subkey, or librnp's text.
Result<std::string> encrypt_for(std::string_view plain, const std::vector<std::string>& keys);

// True when the text contains "BEGIN PGP MESSAGE".
bool looks_encrypted(std::string_view text);

// Decrypts an armored message (text before the armor allowed; the armor begins at the first line
// that starts with its header line) with an armored secret key and the
// empty passphrase. Fails with librnp's text, no_secret_key_text for a key text without secret
// key, not_protected_text for a message that was not encrypted with integrity protection, or
// invalid_utf8_text.
Result<std::string> decrypt(std::string_view armored, std::string_view secret_key_armored);

// ASCII armor (RFC 4880 section 6.2) of binary packets under the block name ("PGP MESSAGE"):
// LF line ends, no header lines, 64-column Base64 and the CRC-24 line.
std::string armor(std::string_view block_name, const std::vector<std::uint8_t>& packets);

}  // namespace dravenor::pgp
