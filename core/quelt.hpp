#pragma once
// Client of the identity service, which keeps per e-mail address a salt and one sealed keychain.
// The program keeps a copy of its account store in the keychain's member "dravenorNative" and
// leaves every other member as it found it.
//
// One Argon2id derivation of the passphrase (64 bytes) gives the keychain key (first 32 bytes,
// never sent) and the authHash (last 32 bytes in Base64) that the service checks. Each call makes
// its own HTTPS requests, blocks until they end and keeps no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http.hpp"
#include "result.hpp"
#include "vault.hpp"

namespace dravenor::quelt {

// The keychain envelope has exactly the form of the store's envelope.
using Sealed = vault::Sealed;

inline constexpr const char* member_name = "dravenorNative";

struct Answer {
    std::uint16_t status = 0;
    std::string body;
};

struct Identity {
    vault::Key keychain_key{};
    std::string auth_hash;
};

// The identity's key at the service: the e-mail trimmed of Unicode white space and lower-cased
// with the Unicode mapping.
std::string account_id_for(std::string_view email);

// POSTs the body as compact JSON with Content-Type "application/json" and returns every status.
// A body over 10 MiB, not UTF-8 or broken off counts as empty. Fails with the HTTP client's text
// when no answer arrived (network, TLS, protocol, time-out). Redirects are not followed, so the
// authHash never goes to another address.
Result<Answer> post_json(const std::string& url, const nlohmann::json& body, const http::Options& options = {});

// The identity's salt, or nullopt when the service answers 404. Fails with the client's text,
// the JSON reader's text, the Base64 decoder's text, "kein Salt in Antwort" or
// "Salt-Abruf fehlgeschlagen (<status>)".
Result<std::optional<vault::Bytes>> get_salt(const std::string& base_url, const std::string& account_id,
                                             const http::Options& options = {});

// Argon2id with the master key's parameters and 64 bytes of output. Fails with the derivation's
// text ("salt is too short" below 8 bytes).
Result<Identity> derive_identity(std::string_view passphrase, const vault::Bytes& salt);

// Fetches and opens the keychain. A plaintext that is not JSON gives an empty object. Fails with
// the client's text, the JSON reader's text, the Base64 decoder's text,
// "Schlüsselbund-Entschlüsselung fehlgeschlagen", "Passphrase passt nicht zur Tessmark-Identität"
// (401) or "Schlüsselbund-Abruf fehlgeschlagen (<status>)".
Result<nlohmann::json> get_keychain(const std::string& base_url, const std::string& account_id,
                                    const std::string& auth_hash, const vault::Key& keychain_key,
                                    const http::Options& options = {});

// The keychain's member "dravenorNative" as stored, or an empty object. Changes nothing at the
// service. Fails with the texts above, or "Keine Tessmark-Identität für diese Adresse gefunden".
Result<nlohmann::json> login(const std::string& base_url, std::string_view email, std::string_view passphrase,
                             const http::Options& options = {});

// Puts a copy of the payload into the keychain's member "dravenorNative" (making a new identity
// when the service knows none) and returns the account id once the service stored it. Fails with
// the texts above, "Schlüsselbund ist kein JSON-Objekt" or "Hochladen fehlgeschlagen (<status>):
// <start of the answer>"; on any failure nothing has been stored.
Result<std::string> connect(const std::string& base_url, std::string_view email, std::string_view passphrase,
                            const nlohmann::json& payload, const http::Options& options = {});

}  // namespace dravenor::quelt
