/*
 * Links this program to a passphrase-protected keychain held by a web service, keyed by the
 * account id made from an e-mail address. Every request goes through post_json as a JSON POST.
 * get_salt fetches the account's salt, and derive_identity splits a key derived from passphrase
 * and salt into a local keychain key and an auth hash that is sent with requests. login opens the
 * sealed keychain and returns this program's member. connect reuses the salt, or makes a new one
 * for a new account, puts the payload into that member, seals the keychain again and uploads it.
 */
#include "quelt.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base64.hpp"
#include "json_record.hpp"
#include "text.hpp"

namespace dravenor::quelt {
namespace {

// Most characters of the server's answer quoted in an upload error.
constexpr std::size_t quoted_answer_length = 120;

// The first n Unicode characters of valid UTF-8 text.
std::string first_characters(const std::string& text, std::size_t n) {
    // Counts only lead bytes, skipping 10xxxxxx continuation bytes, and cuts before the (n+1)th
    // character; for "äb" with n 1 the cut falls at byte 2, giving "ä". Shorter text comes back
    // whole.
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_character && count++ == n) return text.substr(0, i);
    }
    return text;
}

// For example status_text("X", 500) gives "X (500)".
std::string status_text(const char* prefix, std::uint16_t status) {
    return std::string(prefix) + " (" + std::to_string(status) + ")";
}


}  // namespace

std::string account_id_for(std::string_view email) {
    std::string trimmed = text::trim(email);
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
    wide.toLower(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

// Whatever the caller passed, redirects are refused and the body cap is the default.
Result<Answer> post_json(const std::string& url, const nlohmann::json& body, const http::Options& options) {
    http::Options own = options;
    own.redirects = http::Redirects::Refuse;
    own.max_body = http::default_max_body;
    auto response = http::send({http::Method::Post, url, "application/json", json::dump(body)}, own);
    if (!response) return response.take_error();
    Answer answer{response->status, std::move(response->body)};
    // A body that had a read error or is not valid UTF-8 is emptied, so callers only parse or
    // quote intact text; the status is kept.
    if (!response->body_error.empty() || text::utf8_lossy(answer.body) != answer.body) answer.body.clear();
    return answer;
}

Result<std::optional<vault::Bytes>> get_salt(const std::string& base_url, const std::string& account_id,
                                             const http::Options& options) {
    auto answer = post_json(base_url + "/salt", nlohmann::json{{"accountId", account_id}}, options);
    if (!answer) return answer.take_error();
    // 404 is the normal answer for an address without an identity and gives an empty optional
    // rather than an error.
    if (answer->status == 404) return std::optional<vault::Bytes>{};
    if (answer->status != 200) return fail(status_text("Salt-Abruf fehlgeschlagen", answer->status));
    auto parsed = json::parse(answer->body);
    if (!parsed) return parsed.take_error();
    const json::Node* salt = json::find_member(*parsed, "saltB64");
    if (!salt || salt->kind != json::Node::Kind::String) return fail("kein Salt in Antwort");
    auto bytes = base64::decode(salt->text);
    if (!bytes) return bytes.take_error();
    return std::optional<vault::Bytes>(std::move(*bytes));
}

Result<Identity> derive_identity(std::string_view passphrase, const vault::Bytes& salt) {
    // The first 32 bytes become the keychain key and the last 32 become the auth hash; the raw 64
    // bytes are wiped afterwards.
    auto raw = vault::derive_key(passphrase, salt, 64);
    if (!raw) return raw.take_error();
    Identity identity;
    std::copy(raw->begin(), raw->begin() + 32, identity.keychain_key.begin());
    identity.auth_hash = base64::encode(raw->data() + 32, 32);
    vault::wipe(raw->data(), raw->size());
    return identity;
}

Result<nlohmann::json> get_keychain(const std::string& base_url, const std::string& account_id,
                                    const std::string& auth_hash, const vault::Key& keychain_key,
                                    const http::Options& options) {
    auto answer =
        post_json(base_url + "/get", nlohmann::json{{"accountId", account_id}, {"authHash", auth_hash}}, options);
    if (!answer) return answer.take_error();
    // 401 means the auth hash does not match, which here means the passphrase was wrong.
    if (answer->status == 401) return fail("Passphrase passt nicht zur Tessmark-Identität");
    if (answer->status != 200) return fail(status_text("Schlüsselbund-Abruf fehlgeschlagen", answer->status));
    auto parsed = json::parse(answer->body);
    if (!parsed) return parsed.take_error();

    // A missing "keychain" member is read as an empty node, so read_value reports it with its own
    // positioned error.
    const json::Node absent;
    const json::Node* keychain = json::find_member(*parsed, "keychain");
    Sealed envelope;
    if (auto err = json::read_value(keychain ? *keychain : absent, envelope)) return fail(json::with_position(*err));

    auto iv = base64::decode(envelope.iv);
    if (!iv) return iv.take_error();
    // The ciphertext is decoded only to check that it is base64; the iv must be 12 bytes.
    if (auto ct = base64::decode(envelope.ct); !ct) return ct.take_error();
    if (iv->size() != 12) return fail("Schlüsselbund-Entschlüsselung fehlgeschlagen");
    auto plain = vault::open(keychain_key, envelope);
    if (!plain) return fail("Schlüsselbund-Entschlüsselung fehlgeschlagen");

    auto value = json::parse(*plain);
    // The plaintext is wiped before the parse result is looked at; plaintext that does not parse
    // gives an empty object, not an error.
    vault::wipe(*plain);
    if (!value) return nlohmann::json::object();
    return json::to_generic(*value);
}

Result<nlohmann::json> login(const std::string& base_url, std::string_view email, std::string_view passphrase,
                             const http::Options& options) {
    std::string account_id = account_id_for(email);
    auto salt = get_salt(base_url, account_id, options);
    if (!salt) return salt.take_error();
    if (!*salt) return fail("Keine Tessmark-Identität für diese Adresse gefunden");
    auto identity = derive_identity(passphrase, **salt);
    if (!identity) return identity.take_error();
    auto keychain = get_keychain(base_url, account_id, identity->auth_hash, identity->keychain_key, options);
    // The keychain key is wiped whether or not the fetch succeeded.
    vault::wipe(identity->keychain_key.data(), identity->keychain_key.size());
    if (!keychain) return keychain.take_error();
    // Only this program's member is returned; a keychain that is not an object, or has no such
    // member, gives an empty object.
    if (keychain->is_object()) {
        auto found = keychain->find(member_name);
        if (found != keychain->end()) return *found;
    }
    return nlohmann::json::object();
}

Result<std::string> connect(const std::string& base_url, std::string_view email, std::string_view passphrase,
                            const nlohmann::json& payload, const http::Options& options) {
    std::string account_id = account_id_for(email);
    auto known_salt = get_salt(base_url, account_id, options);
    if (!known_salt) return known_salt.take_error();
    // An existing salt must be reused so that the derived auth hash still matches the stored
    // identity.
    bool existing = known_salt->has_value();
    vault::Bytes salt;
    if (existing) {
        salt = **known_salt;
    } else {
        auto fresh = vault::new_salt();
        if (!fresh) return fresh.take_error();
        salt = std::move(*fresh);
    }

    auto identity = derive_identity(passphrase, salt);
    if (!identity) return identity.take_error();
    // Wipes the keychain key on every return path from here on.
    struct KeyWipe {
        vault::Key& key;
        ~KeyWipe() { vault::wipe(key.data(), key.size()); }
    } key_wipe{identity->keychain_key};

    nlohmann::json keychain = nlohmann::json::object();
    if (existing) {
        auto fetched = get_keychain(base_url, account_id, identity->auth_hash, identity->keychain_key, options);
        if (!fetched) return fetched.take_error();
        keychain = std::move(*fetched);
    }
    if (keychain.is_null()) keychain = nlohmann::json::object();
    // Another program's array or scalar cannot take our member; replacing it would destroy it.
    if (!keychain.is_object()) return fail("Schlüsselbund ist kein JSON-Objekt");
    // Only this program's member is replaced; the other members of the keychain are uploaded
    // unchanged.
    keychain[member_name] = payload;

    std::string plain = json::dump(keychain);
    auto sealed = vault::seal(identity->keychain_key, plain);
    vault::wipe(plain);
    if (!sealed) return sealed.take_error();

    // The base64 salt is sent with the sealed ct and iv, so a new identity's salt reaches the
    // server in the same upload.
    nlohmann::json body{{"accountId", account_id},
                        {"authHash", identity->auth_hash},
                        {"keychain", nlohmann::json{{"ct", sealed->ct}, {"iv", sealed->iv}}},
                        {"saltB64", base64::encode(salt)}};
    auto answer = post_json(base_url + "/put", body, options);
    if (!answer) return answer.take_error();
    if (answer->status != 200) {
        // The quoted body may be empty if post_json discarded it.
        return fail(status_text("Hochladen fehlgeschlagen", answer->status) + ": " +
                    first_characters(answer->body, quoted_answer_length));
    }
    return account_id;
}

}  // namespace dravenor::quelt
