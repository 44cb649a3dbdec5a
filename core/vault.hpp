#pragma once
// The program's cryptography for data at rest: the master key derived from the passphrase, and
// the one encrypted envelope (AES-256-GCM with a fresh 12-byte nonce) used for every sealed file.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json_record.hpp"
#include "result.hpp"

namespace dravenor::vault {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

// An AES-256-GCM ciphertext (tag appended) and its nonce, both in standard Base64.
struct Sealed {
    std::string iv;
    std::string ct;
};

inline constexpr const char* open_failed_text = "Entschlüsselung fehlgeschlagen (falsche Passphrase?)";

// Argon2id v0x13, 64 MiB, 3 passes, 1 lane, over the passphrase's bytes as given.
// Fails with the derivation's message, "salt is too short" below 8 bytes.
Result<Key> derive_master_key(std::string_view passphrase, const Bytes& salt);

// The same derivation with another output length (the identity service uses 64 bytes).
Result<Bytes> derive_key(std::string_view passphrase, const Bytes& salt, std::size_t length);

// 16 bytes from the secure random generator; fails only if the generator does.
Result<Bytes> new_salt();

// Fills a buffer from the secure random generator; fails if the generator does.
Status random_bytes(std::uint8_t* out, std::size_t size);

// Seals the plaintext under a fresh nonce; fails if the plaintext is too long or the random
// source fails.
Result<Sealed> seal(const Key& key, std::string_view plaintext);

// Seals the plaintext like seal and hands the envelope's compact JSON text (the bytes
// json::to_text gives for it) to `write` piece by piece, none larger than about 1 MiB, so that
// the ciphertext is never held whole. Fails like seal, or with the first error of `write`, after
// which the pieces handed out do not form an envelope.
Status seal_text(const Key& key, std::string_view plaintext, const std::function<Status(std::string_view)>& write);

// Opens an envelope; fails with the Base64 decoder's text, or with open_failed_text for a wrong
// key or any damage. Never returns partial plaintext.
Result<std::string> open(const Key& key, const Sealed& envelope);

// The envelope's compact JSON text, byte for byte what json::to_text writes for it, without
// building a JSON value around megabytes of ciphertext (Base64 has nothing to escape; other
// texts go through json::to_text).
std::string envelope_text(const Sealed& envelope);

// The text of the oldest error in OpenSSL's per-thread queue, which is then cleared; the
// fallback names the failed call when the queue is empty.
std::string openssl_error(const char* fallback);

// Overwrites memory that held a secret, in a way the compiler does not drop.
void wipe(void* data, std::size_t size);
void wipe(std::string& text);

}  // namespace dravenor::vault

template <>
struct dravenor::json::Record<dravenor::vault::Sealed> {
    static constexpr const char* name = "Sealed";
    static auto fields() {
        using S = dravenor::vault::Sealed;
        return std::make_tuple(required("iv", &S::iv), required("ct", &S::ct));
    }
};
