#include "pgp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base64.hpp"

extern char** environ;

namespace dravenor::pgp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string fixture(const std::string& name) {
    std::string text = read_text(std::filesystem::path(DRAVENOR_TEST_DATA) / "pgp" / name);
    if (text.empty()) ADD_FAILURE() << "missing fixture " << name;
    return text;
}

// The packets inside an armored text, decoded independently of librnp's armor reader.
Bytes unarmor(const std::string& text) {
    std::istringstream in(text);
    std::string line, body;
    bool in_body = false;
    while (std::getline(in, line)) {
        if (!in_body) {
            if (line.empty()) in_body = true;
            continue;
        }
        if (line.starts_with("=") || line.starts_with("-----")) break;
        body += line;
    }
    auto bytes = base64::decode(body);
    if (!bytes) {
        ADD_FAILURE() << bytes.error();
        return {};
    }
    return *bytes;
}

// librnp's packet dump of binary or armored data.
json packets(const std::string& data) {
    rnp_input_t input = nullptr;
    rnp_input_from_memory(&input, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), false);
    char* out = nullptr;
    rnp_result_t rc = rnp_dump_packets_to_json(input, 0, &out);
    rnp_input_destroy(input);
    EXPECT_EQ(rc, RNP_SUCCESS);
    json result = json::parse(out ? out : "[]");
    rnp_buffer_destroy(out);
    return result;
}

std::vector<int> tags(const json& dump) {
    std::vector<int> out;
    for (const auto& p : dump) out.push_back(p["header"]["tag"].get<int>());
    return out;
}

std::vector<std::string> session_key_ids(const std::string& message) {
    std::vector<std::string> ids;
    for (const auto& p : packets(message))
        if (p["header"]["tag"] == 1) ids.push_back(p["keyid"].get<std::string>());
    return ids;
}

json subpacket(const json& signature, int type) {
    for (const auto& s : signature["subpackets"])
        if (s["type"] == type) return s;
    return nullptr;
}

// A librnp keyring of its own, for looking at keys the way another program would.
struct Ring {
    rnp_ffi_t ffi = nullptr;
    Ring() {
        rnp_ffi_create(&ffi, "GPG", "GPG");
        rnp_ffi_set_log_fd(ffi, STDERR_FILENO);
    }
    ~Ring() { rnp_ffi_destroy(ffi); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    rnp_key_handle_t import(const std::string& text) {
        rnp_input_t input = nullptr;
        rnp_input_from_memory(&input, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), false);
        char* results = nullptr;
        rnp_result_t rc = rnp_import_keys(ffi, input, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, &results);
        rnp_input_destroy(input);
        EXPECT_EQ(rc, RNP_SUCCESS);
        std::string fpr = json::parse(results ? results : "{}").at("keys").at(0).at("fingerprint");
        rnp_buffer_destroy(results);
        rnp_key_handle_t key = nullptr;
        rnp_locate_key(ffi, "fingerprint", fpr.c_str(), &key);
        return key;
    }
};

// A text that librnp hands out through an out-parameter.
template <class Call>
std::string rnp_string(Call call) {
    char* value = nullptr;
    EXPECT_EQ(call(&value), RNP_SUCCESS);
    std::string out = value ? value : "";
    rnp_buffer_destroy(value);
    return out;
}

std::string fingerprint_of(const std::string& public_text) {
    Ring ring;
    rnp_key_handle_t key = ring.import(public_text);
    std::string out = rnp_string([&](char** v) { return rnp_key_get_fprint(key, v); });
    rnp_key_handle_destroy(key);
    return out;
}

KeyPair new_pair(std::string_view name = "Anna Muster", std::string_view email = "anna@example.org") {
    auto pair = generate_key_pair(name, email);
    EXPECT_TRUE(pair.ok()) << pair.error();
    return pair.ok() ? *pair : KeyPair{};
}

// ---------------------------------------------------------------------------------------------
// Key generation

TEST(PgpKeyGeneration, UserIdFromNameAndAddress) {
    struct Case {
        const char* label;
        std::string name, email, user_id;
    } cases[] = {
        {"two words", "Anna Muster", "anna@example.org", "Anna Muster <anna@example.org>"},
        {"empty name", "", "anna@example.org", "<anna@example.org>"},
        {"blanks, tab and no-break space", " \t\u00a0 ", "anna@example.org", "<anna@example.org>"},
        {"outer blanks kept", " Anna ", "anna@example.org", " Anna  <anna@example.org>"},
        {"empty address", "Anna", "", "Anna <>"},
        {"nothing at all", "", "", "<>"},
        {"taken as given", "Anna \"A\" <x>", "not an address", "Anna \"A\" <x> <not an address>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(user_id_for(c.name, c.email), c.user_id);
        KeyPair pair = new_pair(c.name, c.email);
        Ring ring;
        rnp_key_handle_t key = ring.import(pair.public_armored);
        std::size_t uids = 0;
        EXPECT_EQ(rnp_key_get_uid_count(key, &uids), RNP_SUCCESS);
        EXPECT_EQ(uids, 1u);
        EXPECT_EQ(rnp_string([&](char** v) { return rnp_key_get_uid_at(key, 0, v); }), c.user_id);
        rnp_key_handle_destroy(key);
    }
}

TEST(PgpKeyGeneration, LibrnpReadsTheKeyAsGenerated) {
    KeyPair pair = new_pair();
    Ring ring;
    rnp_key_handle_t primary = ring.import(pair.secret_armored);
    ASSERT_NE(primary, nullptr);

    bool flag = false;
    EXPECT_EQ(rnp_key_is_valid(primary, &flag), RNP_SUCCESS);
    EXPECT_TRUE(flag);
    EXPECT_EQ(rnp_key_have_secret(primary, &flag), RNP_SUCCESS);
    EXPECT_TRUE(flag);
    EXPECT_EQ(rnp_key_is_protected(primary, &flag), RNP_SUCCESS);
    EXPECT_FALSE(flag);
    EXPECT_EQ(rnp_string([&](char** v) { return rnp_key_get_alg(primary, v); }), "EDDSA");
    EXPECT_EQ(rnp_string([&](char** v) { return rnp_key_get_curve(primary, v); }), "Ed25519");
    std::uint32_t expiration = 1;
    EXPECT_EQ(rnp_key_get_expiration(primary, &expiration), RNP_SUCCESS);
    EXPECT_EQ(expiration, 0u);

    std::size_t subkeys = 0;
    EXPECT_EQ(rnp_key_get_subkey_count(primary, &subkeys), RNP_SUCCESS);
    ASSERT_EQ(subkeys, 1u);
    rnp_key_handle_t sub = nullptr;
    ASSERT_EQ(rnp_key_get_subkey_at(primary, 0, &sub), RNP_SUCCESS);
    EXPECT_EQ(rnp_key_is_valid(sub, &flag), RNP_SUCCESS);
    EXPECT_TRUE(flag);
    EXPECT_EQ(rnp_string([&](char** v) { return rnp_key_get_alg(sub, v); }), "ECDH");
    EXPECT_EQ(rnp_string([&](char** v) { return rnp_key_get_curve(sub, v); }), "Curve25519");
    EXPECT_EQ(rnp_key_get_expiration(sub, &expiration), RNP_SUCCESS);
    EXPECT_EQ(expiration, 0u);
    EXPECT_EQ(rnp_key_is_protected(sub, &flag), RNP_SUCCESS);
    EXPECT_FALSE(flag);
    // The secret material opens without a passphrase.
    EXPECT_EQ(rnp_key_unlock(sub, nullptr), RNP_SUCCESS);
    rnp_key_handle_destroy(sub);
    rnp_key_handle_destroy(primary);

    json pub = packets(pair.public_armored);
    EXPECT_EQ(tags(pub), (std::vector<int>{6, 13, 2, 14, 2}));
    EXPECT_EQ(tags(packets(pair.secret_armored)), (std::vector<int>{5, 13, 2, 7, 2}));
    ASSERT_EQ(pub.size(), 5u);
    const json& cert = pub[2];
    const json& binding = pub[4];
    EXPECT_EQ(pub[0]["version"], 4);
    EXPECT_EQ(pub[0]["algorithm"], 22);
    EXPECT_EQ(pub[3]["version"], 4);
    EXPECT_EQ(pub[3]["algorithm"], 18);
    EXPECT_EQ(cert["type"], 0x13);
    EXPECT_EQ(cert["hash algorithm"], 8);
    EXPECT_EQ(subpacket(cert, 27)["flags"], 0x03);
    EXPECT_EQ(subpacket(cert, 30)["length"], 1);
    EXPECT_EQ(subpacket(cert, 30)["mdc"], true);
    EXPECT_EQ(subpacket(cert, 30)["aead"], false);
    for (int type : {11, 21, 22, 34}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(subpacket(cert, type)["algorithms"], json::array());
    }
    EXPECT_EQ(subpacket(cert, 25)["primary"], true);
    EXPECT_EQ(subpacket(cert, 16)["issuer keyid"], pub[0]["keyid"]);
    EXPECT_EQ(binding["type"], 0x18);
    EXPECT_EQ(binding["hash algorithm"], 8);
    EXPECT_EQ(subpacket(binding, 27)["flags"], 0x0C);
    EXPECT_EQ(subpacket(binding, 16)["issuer keyid"], pub[0]["keyid"]);
    EXPECT_EQ(subpacket(binding, 33)["fingerprint"], subpacket(cert, 33)["fingerprint"]);
    EXPECT_EQ(subpacket(binding, 32), nullptr) << "no back-signature";
    for (const json* sig : {&cert, &binding}) {
        EXPECT_EQ(subpacket(*sig, 9), nullptr) << "no key expiration";
        EXPECT_NE(subpacket(*sig, 2), nullptr);
    }
}

TEST(PgpKeyGeneration, TwoCallsGiveDifferentKeys) {
    KeyPair a = new_pair(), b = new_pair();
    EXPECT_NE(a.public_armored, b.public_armored);
    EXPECT_NE(a.secret_armored, b.secret_armored);
    EXPECT_NE(fingerprint_of(a.public_armored), fingerprint_of(b.public_armored));
}

// ---------------------------------------------------------------------------------------------
// Armor

void expect_armor_form(const std::string& text, const std::string& block) {
    SCOPED_TRACE(block);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "-----BEGIN " + block + "-----");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines.back(), "-----END " + block + "-----");
    const std::string& crc = lines[lines.size() - 2];
    EXPECT_EQ(crc.size(), 5u);
    EXPECT_THAT(crc, StartsWith("="));
    for (std::size_t i = 2; i + 2 < lines.size(); ++i) {
        if (i + 3 < lines.size()) {
            EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
        }
        EXPECT_LE(lines[i].size(), 64u) << "line " << i;
        EXPECT_FALSE(lines[i].empty()) << "line " << i;
    }
}

TEST(PgpArmor, KnownChecksums) {
    // CRC-24 of nothing is its initial value 0xB704CE; of "123456789" the check value 0x21CF02.
    EXPECT_EQ(armor("PGP MESSAGE", {}), "-----BEGIN PGP MESSAGE-----\n\n=twTO\n-----END PGP MESSAGE-----\n");
    std::string digits = "123456789";
    EXPECT_EQ(armor("PGP MESSAGE", Bytes(digits.begin(), digits.end())),
              "-----BEGIN PGP MESSAGE-----\n\nMTIzNDU2Nzg5\n=Ic8C\n-----END PGP MESSAGE-----\n");
}

TEST(PgpArmor, FormOfKeysAndMessages) {
    KeyPair pair = new_pair();
    expect_armor_form(pair.public_armored, "PGP PUBLIC KEY BLOCK");
    expect_armor_form(pair.secret_armored, "PGP PRIVATE KEY BLOCK");
    auto message = encrypt_for(std::string(5000, 'x'), {pair.public_armored});
    ASSERT_TRUE(message.ok()) << message.error();
    expect_armor_form(*message, "PGP MESSAGE");
}

// ---------------------------------------------------------------------------------------------
// Encryption and decryption

TEST(PgpRoundTrip, TextsComeBackByteForByte) {
    KeyPair pair = new_pair();
    std::string large;
    for (int i = 0; i < 20000; ++i) large += "Zeile " + std::to_string(i) + " äöü\r\n";
    struct Case {
        const char* label;
        std::string text;
    } cases[] = {
        {"umlauts", "Grüße aus Köln, Straße"},
        {"emoji", "Hallo 👋🏽 \xF0\x9F\x98\x80"},
        {"CR LF line ends", "eins\r\nzwei\r\n\r\n"},
        {"bare LF and CR kept", "a\nb\rc\n"},
        {"empty", ""},
        {"NUL byte", std::string("a\0b", 3)},
        {"larger than one packet chunk", large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto message = encrypt_for(c.text, {pair.public_armored});
        ASSERT_TRUE(message.ok()) << message.error();
        auto plain = decrypt(*message, pair.secret_armored);
        ASSERT_TRUE(plain.ok()) << plain.error();
        EXPECT_EQ(*plain, c.text);
    }
}

TEST(PgpEncrypt, MessageHoldsSessionKeyPacketsThenOneIntegrityProtectedPacket) {
    KeyPair a = new_pair(), b = new_pair("Bert", "bert@example.org");
    auto message = encrypt_for("Hallo", {a.public_armored, b.public_armored});
    ASSERT_TRUE(message.ok()) << message.error();
    json dump = packets(*message);
    EXPECT_EQ(tags(dump), (std::vector<int>{1, 1, 18}));
    // Session-key packets in list order, each naming the recipient's encryption subkey.
    EXPECT_EQ(dump[0]["version"], 3);
    EXPECT_EQ(dump[1]["version"], 3);
    EXPECT_EQ(session_key_ids(*message),
              (std::vector<std::string>{packets(a.public_armored)[3]["keyid"], packets(b.public_armored)[3]["keyid"]}));
    for (const KeyPair* pair : {&a, &b}) {
        auto plain = decrypt(*message, pair->secret_armored);
        ASSERT_TRUE(plain.ok()) << plain.error();
        EXPECT_EQ(*plain, "Hallo");
    }
}

TEST(PgpEncrypt, RecipientSubkeyIsTheFirstThatMayEncrypt) {
    // Subkeys: sign only, then encrypt (02160A8E...), then a newer encrypt one (E94EE3C1...),
    // which librnp would pick by itself.
    auto message = encrypt_for("Hallo", {fixture("sign-first.pub.asc")});
    ASSERT_TRUE(message.ok()) << message.error();
    EXPECT_EQ(session_key_ids(*message), (std::vector<std::string>{"02160a8ec1da1b8e"}));
    auto plain = decrypt(*message, fixture("sign-first.sec.asc"));
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, "Hallo");

    // Of a block with two certificates only the first is encrypted to.
    message = encrypt_for("Hallo", {fixture("two-certs.pub.asc")});
    ASSERT_TRUE(message.ok()) << message.error();
    EXPECT_EQ(session_key_ids(*message), (std::vector<std::string>{"1af7a83f0b6df515"}));
}

TEST(PgpEncrypt, Errors) {
    KeyPair pair = new_pair();
    struct Case {
        const char* label;
        std::string plain;
        std::vector<std::string> keys;
        std::string error;
    } cases[] = {
        {"no keys", "Hallo", {}, no_recipient_text},
        {"no keys, empty text", "", {}, no_recipient_text},
        {"empty key text", "Hallo", {""}, "EOF detected"},
        {"not a key", "Hallo", {"Hallo Welt"}, "Bad state"},
        {"armored message instead of a key", "Hallo", {fixture("uncompressed.asc")}, "Bad state"},
        {"no subkey", "Hallo", {fixture("bare.pub.asc")}, no_encryption_subkey_text},
        {"encrypting primary, sign and auth subkeys", "Hallo", {fixture("encrypting-primary.pub.asc")},
         no_encryption_subkey_text},
        {"second key invalid", "Hallo", {pair.public_armored, "kaputt"}, "Bad state"},
        {"second key without subkey", "Hallo", {pair.public_armored, fixture("bare.pub.asc")},
         no_encryption_subkey_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto message = encrypt_for(c.plain, c.keys);
        ASSERT_FALSE(message.ok());
        EXPECT_EQ(message.error(), c.error);
    }
}

TEST(PgpLooksEncrypted, FindsTheMarkerAnywhere) {
    struct Case {
        const char* label;
        std::string text;
        bool expected;
    } cases[] = {
        {"armored message", "-----BEGIN PGP MESSAGE-----\n\nabc\n-----END PGP MESSAGE-----\n", true},
        {"below quoted lines", "> Zitat\n> mehr\n\n-----BEGIN PGP MESSAGE-----\n", true},
        {"without hyphens", "BEGIN PGP MESSAGE", true},
        {"multi-part header", "-----BEGIN PGP MESSAGE, PART 1/2-----", true},
        {"lower case", "-----begin pgp message-----", false},
        {"signed message", "-----BEGIN PGP SIGNED MESSAGE-----", false},
        {"public key", "-----BEGIN PGP PUBLIC KEY BLOCK-----", false},
        {"empty", "", false},
        {"16 bytes of it", "BEGIN PGP MESSAG", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(looks_encrypted(c.text), c.expected);
    }
}

// A message whose ciphertext was altered after armoring.
std::string damaged(const std::string& message) {
    Bytes bytes = unarmor(message);
    if (bytes.size() > 40) bytes[bytes.size() - 30] ^= 0x01;
    return armor("PGP MESSAGE", bytes);
}

TEST(PgpDecrypt, Cases) {
    KeyPair own = new_pair();
    auto to_own = encrypt_for("Geheimer Gruß\n", {own.public_armored});
    auto to_protected = encrypt_for("Geheimer Gruß\n", {fixture("protected.pub.asc")});
    ASSERT_TRUE(to_own.ok() && to_protected.ok());
    std::string recipient = fixture("recipient.sec.asc");
    std::string preamble = "Hallo,\n\n" + std::string(3000, '.') + "\n\n";

    struct Case {
        const char* label;
        std::string message, key;
        bool ok;
        std::string expected;  // the text, or the error
    } cases[] = {
        {"GnuPG message, compressed", fixture("signed-encrypted.asc"), recipient, true, "Geheimer Gruß\n"},
        {"GnuPG message, uncompressed", fixture("uncompressed.asc"), recipient, true, "Geheimer Gruß\n"},
        {"text before the armor", preamble + *to_own, own.secret_armored, true, "Geheimer Gruß\n"},
        {"Latin-1 literal data", fixture("latin1.asc"), recipient, false, invalid_utf8_text},
        {"other key", fixture("to-stranger.asc"), recipient, false, "No suitable key"},
        {"our message, other key", *to_own, recipient, false, "No suitable key"},
        {"protected key", *to_protected, fixture("protected.sec.asc"), false, "Bad password"},
        {"password-encrypted", fixture("symmetric.asc"), recipient, false, "Bad password"},
        {"damaged ciphertext", damaged(*to_own), own.secret_armored, false, "Error reading file"},
        {"literal data only", fixture("literal-only.asc"), recipient, false, not_protected_text},
        {"signed only, by the key itself", fixture("signed-by-recipient.asc"), recipient, false, not_protected_text},
        {"signed only, by a stranger", fixture("signed-by-stranger.asc"), recipient, false, not_protected_text},
        {"public key as secret key", fixture("signed-encrypted.asc"), fixture("recipient.pub.asc"), false,
         no_secret_key_text},
        {"key text not a key", fixture("signed-encrypted.asc"), "kein Schlüssel", false, "Bad state"},
        {"empty key text", fixture("signed-encrypted.asc"), "", false, "EOF detected"},
        {"message not a message", "kein PGP", recipient, false, "Bad format"},
        {"empty message", "", recipient, false, "Bad format"},
        {"bad key and bad message", "kein PGP", "kein Schlüssel", false, "Bad state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto plain = decrypt(c.message, c.key);
        EXPECT_EQ(plain.ok(), c.ok);
        EXPECT_EQ(plain.ok() ? *plain : plain.error(), c.expected);
    }
}

}  // namespace
}  // namespace dravenor::pgp
