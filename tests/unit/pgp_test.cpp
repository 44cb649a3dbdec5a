/*
 * Tests the pgp module's key generation, armoring, encryption and decryption, and checks each
 * result through a second reader as well as through the module's own calls. A private librnp
 * keyring (Ring) and librnp's JSON packet dump inspect keys and messages the way another program
 * would, while unarmor decodes armor without librnp's reader. Fixtures come from the pgp test data
 * directory, and a missing or empty fixture is recorded as a test failure. The GnuPG helper runs
 * the gpg binary in a temporary home, so interoperability is checked in both directions and no
 * agent or files are left behind.
 */
#include "pgp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base64.hpp"

namespace dravenor::pgp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, which fixture reports as missing.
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
    // Armor header lines are skipped up to the first empty line; after that, every line up to the
    // checksum or END line is base64 body.
    std::istringstream in(text);
    std::string line, body;
    bool in_body = false;
    while (std::getline(in, line)) {
        if (!in_body) {
            if (line.empty()) in_body = true;
            continue;
        }
        // Body lines never start with "=" because padding only comes at a line's end, so a leading
        // "=" marks the CRC line.
        if (line.starts_with("=") || line.starts_with("-----")) break;
        body += line;
    }
    // On bad base64 the failure is recorded and an empty byte vector returned, so callers index
    // nothing.
    auto bytes = base64::decode(body);
    if (!bytes) {
        ADD_FAILURE() << bytes.error();
        return {};
    }
    return *bytes;
}

// librnp's packet dump of binary or armored data.
json packets(const std::string& data) {
    // The dump is made with no extra flags; each array element describes one packet with its
    // header, including tag, offset and the header bytes in hex.
    rnp_input_t input = nullptr;
    rnp_input_from_memory(&input, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), false);
    char* out = nullptr;
    rnp_result_t rc = rnp_dump_packets_to_json(input, 0, &out);
    rnp_input_destroy(input);
    EXPECT_EQ(rc, RNP_SUCCESS);
    // With no output buffer the result is an empty array, so tags and indexing see no packets
    // instead of a parse error.
    json result = json::parse(out ? out : "[]");
    rnp_buffer_destroy(out);
    return result;
}

// Packet tags in the order they appear in the dump.
std::vector<int> tags(const json& dump) {
    std::vector<int> out;
    for (const auto& p : dump) out.push_back(p["header"]["tag"].get<int>());
    return out;
}

// Key ids of every public-key session-key packet (tag 1), in message order, as the lowercase hex
// text librnp prints.
std::vector<std::string> session_key_ids(const std::string& message) {
    std::vector<std::string> ids;
    for (const auto& p : packets(message))
        if (p["header"]["tag"] == 1) ids.push_back(p["keyid"].get<std::string>());
    return ids;
}

// Returns the first subpacket of the given type, or JSON null when there is none, so a test can
// compare its absence with nullptr.
json subpacket(const json& signature, int type) {
    for (const auto& s : signature["subpackets"])
        if (s["type"] == type) return s;
    return nullptr;
}

// A librnp keyring of its own, for looking at keys the way another program would.
struct Ring {
    // Owned by this object; destroyed once in the destructor, which is why copying is deleted.
    rnp_ffi_t ffi = nullptr;
    Ring() {
        // Both key stores use the GPG format.
        rnp_ffi_create(&ffi, "GPG", "GPG");
        // librnp takes the descriptor over and closes it with the ffi.
        int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // When librnp does not accept the descriptor it never takes it over, so it is closed here
        // to avoid a leak.
        if (rnp_ffi_set_log_fd(ffi, fd) != RNP_SUCCESS) ::close(fd);
    }
    ~Ring() { rnp_ffi_destroy(ffi); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Imports public and secret keys and returns a handle to the first key listed in the import
    // results, located by its fingerprint; the caller must destroy that handle, and later keys in
    // the same text get no handle.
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

// A fresh ring per call keeps keys of different tests from meeting in one keyring.
std::string fingerprint_of(const std::string& public_text) {
    Ring ring;
    rnp_key_handle_t key = ring.import(public_text);
    std::string out = rnp_string([&](char** v) { return rnp_key_get_fprint(key, v); });
    rnp_key_handle_destroy(key);
    return out;
}

// On failure the test is marked failed and an empty KeyPair returned, so later steps fail on empty
// text instead of crashing.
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

    // One flag is reused for every boolean query, each of which overwrites it.
    bool flag = false;
    EXPECT_EQ(rnp_key_is_valid(primary, &flag), RNP_SUCCESS);
    EXPECT_TRUE(flag);
    EXPECT_EQ(rnp_key_have_secret(primary, &flag), RNP_SUCCESS);
    EXPECT_TRUE(flag);
    EXPECT_EQ(rnp_key_is_protected(primary, &flag), RNP_SUCCESS);
    EXPECT_FALSE(flag);
    EXPECT_EQ(rnp_string([&](char** v) { return rnp_key_get_alg(primary, v); }), "EDDSA");
    EXPECT_EQ(rnp_string([&](char** v) { return rnp_key_get_curve(primary, v); }), "Ed25519");
    // Starting at 1 makes a read of 0 prove that the call wrote the value; 0 means the key never
    // expires.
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
    EXPECT_EQ(rnp_key_unlock(primary, nullptr), RNP_SUCCESS);
    EXPECT_EQ(rnp_key_unlock(sub, nullptr), RNP_SUCCESS);
    rnp_key_handle_destroy(sub);
    rnp_key_handle_destroy(primary);

    // Public block: public key, user ID, certification, public subkey, binding signature.
    json pub = packets(pair.public_armored);
    EXPECT_EQ(tags(pub), (std::vector<int>{6, 13, 2, 14, 2}));
    // The secret block has the same shape with secret key (5) and secret subkey (7) packets in
    // place of the public ones.
    EXPECT_EQ(tags(packets(pair.secret_armored)), (std::vector<int>{5, 13, 2, 7, 2}));
    ASSERT_EQ(pub.size(), 5u);
    // The certification follows the user ID and the binding follows the subkey, so their positions
    // are fixed by the tag order checked above.
    const json& cert = pub[2];
    const json& binding = pub[4];
    EXPECT_EQ(pub[0]["version"], 4);
    // Algorithm numbers 22 and 18 match the EDDSA and ECDH names librnp reported above.
    EXPECT_EQ(pub[0]["algorithm"], 22);
    EXPECT_EQ(pub[3]["version"], 4);
    EXPECT_EQ(pub[3]["algorithm"], 18);
    // A positive certification of the user ID, hashed with SHA-256.
    EXPECT_EQ(cert["type"], 0x13);
    EXPECT_EQ(cert["hash algorithm"], 8);
    // Key flags: the primary may certify and sign, but not encrypt.
    EXPECT_EQ(subpacket(cert, 27)["flags"], 0x03);
    // The features subpacket is one octet announcing MDC support and no AEAD.
    EXPECT_EQ(subpacket(cert, 30)["length"], 1);
    EXPECT_EQ(subpacket(cert, 30)["mdc"], true);
    EXPECT_EQ(subpacket(cert, 30)["aead"], false);
    // The cipher, hash, compression and AEAD preference subpackets are present but list nothing.
    for (int type : {11, 21, 22, 34}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(subpacket(cert, type)["algorithms"], json::array());
    }
    EXPECT_EQ(subpacket(cert, 25)["primary"], true);
    EXPECT_EQ(subpacket(cert, 16)["issuer keyid"], pub[0]["keyid"]);
    EXPECT_EQ(binding["type"], 0x18);
    EXPECT_EQ(binding["hash algorithm"], 8);
    // A subkey binding whose flags allow encryption of communications and storage only.
    EXPECT_EQ(subpacket(binding, 27)["flags"], 0x0C);
    EXPECT_EQ(subpacket(binding, 16)["issuer keyid"], pub[0]["keyid"]);
    EXPECT_EQ(subpacket(binding, 33)["fingerprint"], subpacket(cert, 33)["fingerprint"]);
    EXPECT_EQ(subpacket(binding, 32), nullptr) << "no back-signature";
    // Neither signature carries a key expiration time, and both carry a creation time.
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
    // The minimum is begin, empty line, CRC and end, as for empty data.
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
    // The digits take no more than one body line, so the output is header, one line, CRC and end.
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
    // The large text is 20000 CRLF-terminated lines with umlauts, far more than one packet chunk.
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
    // Each text is encrypted to the new key and must decrypt to exactly the same bytes, including
    // empty text and NUL.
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
    // Two session-key packets, one per recipient, then one integrity-protected encrypted data
    // packet (18).
    EXPECT_EQ(tags(dump), (std::vector<int>{1, 1, 18}));
    // The encrypted data packet is version 1 (its first body octet), the MDC kind.
    Bytes bytes = unarmor(*message);
    // The raw header field is hex, two characters per byte, so offset plus half its length is the
    // index of the first body byte.
    std::size_t body = dump[2]["header"]["offset"].get<std::size_t>() +
                       dump[2]["header"]["raw"].get<std::string>().size() / 2;
    ASSERT_LT(body, bytes.size());
    EXPECT_EQ(bytes[body], 1);
    // Session-key packets in list order, each naming the recipient's encryption subkey.
    EXPECT_EQ(dump[0]["version"], 3);
    EXPECT_EQ(dump[1]["version"], 3);
    // Index 3 of the public dump is the subkey packet, so each id must name the recipient's
    // encryption subkey and not its primary.
    EXPECT_EQ(session_key_ids(*message),
              (std::vector<std::string>{packets(a.public_armored)[3]["keyid"], packets(b.public_armored)[3]["keyid"]}));
    // Each recipient alone must be able to open the same message.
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
    // Only the first encryption-capable subkey is used, and only once.
    EXPECT_EQ(session_key_ids(*message), (std::vector<std::string>{"02160a8ec1da1b8e"}));
    auto plain = decrypt(*message, fixture("sign-first.sec.asc"));
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, "Hallo");

    // Of a block with two certificates only the first is encrypted to.
    message = encrypt_for("Hallo", {fixture("two-certs.pub.asc")});
    ASSERT_TRUE(message.ok()) << message.error();
    EXPECT_EQ(session_key_ids(*message), (std::vector<std::string>{"1af7a83f0b6df515"}));
}

// Expected texts are either the module's named constants or the literal error message the call
// reports.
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
    // Every case must fail, and with exactly the expected text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto message = encrypt_for(c.plain, c.keys);
        ASSERT_FALSE(message.ok());
        EXPECT_EQ(message.error(), c.error);
    }
}

// The marker must appear with exactly this case; "PGP SIGNED MESSAGE" and "PUBLIC KEY BLOCK" do
// not contain it, and the 16-byte prefix is one byte too short.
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
    // Messages of 40 bytes or fewer come back unchanged.
    Bytes bytes = unarmor(message);
    if (bytes.size() > 40) bytes[bytes.size() - 30] ^= 0x01;
    // Re-armoring writes a fresh CRC, so the armor stays valid and the failure must come from the
    // ciphertext itself.
    return armor("PGP MESSAGE", bytes);
}

// Puts a CR before each LF; input that already has CR LF would gain a second CR, which armor from
// this module never holds.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A message that librnp itself writes with AEAD (OCB) protection instead of an MDC.
std::string aead_message(const std::string& public_text, const std::string& plain) {
    // librnp is driven directly here because encrypt_for writes an MDC packet (18), never an AEAD
    // one.
    Ring ring;
    rnp_key_handle_t key = ring.import(public_text);
    rnp_input_t input = nullptr;
    rnp_output_t output = nullptr;
    rnp_op_encrypt_t op = nullptr;
    rnp_input_from_memory(&input, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), false);
    rnp_output_to_memory(&output, 0);
    rnp_op_encrypt_create(&op, ring.ffi, input, output);
    EXPECT_EQ(rnp_op_encrypt_add_recipient(op, key), RNP_SUCCESS);
    EXPECT_EQ(rnp_op_encrypt_set_aead(op, "OCB"), RNP_SUCCESS);
    EXPECT_EQ(rnp_op_encrypt_set_armor(op, true), RNP_SUCCESS);
    EXPECT_EQ(rnp_op_encrypt_execute(op), RNP_SUCCESS);
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // The buffer stays owned by the output object, so it is copied into a string before the output
    // is destroyed.
    rnp_output_memory_get_buf(output, &data, &size, false);
    std::string out(reinterpret_cast<char*>(data), size);
    rnp_op_encrypt_destroy(op);
    rnp_output_destroy(output);
    rnp_input_destroy(input);
    rnp_key_handle_destroy(key);
    EXPECT_EQ(tags(packets(out)), (std::vector<int>{1, 20})) << "AEAD encrypted data packet";
    return out;
}

TEST(PgpDecrypt, Cases) {
    KeyPair own = new_pair();
    auto to_own = encrypt_for("Geheimer Gruß\n", {own.public_armored});
    auto to_protected = encrypt_for("Geheimer Gruß\n", {fixture("protected.pub.asc")});
    // Both messages are made up front since several cases share them.
    ASSERT_TRUE(to_own.ok() && to_protected.ok());
    std::string recipient = fixture("recipient.sec.asc");
    // A long preamble with blank lines checks that decrypt finds the armor after arbitrary leading
    // text.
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
        {"armor with CR LF line ends, as mail delivers it", crlf(*to_own), own.secret_armored, true,
         "Geheimer Gruß\n"},
        {"secret subkeys only", fixture("uncompressed.asc"), fixture("recipient-subkeys.sec.asc"), true,
         "Geheimer Gruß\n"},
        {"only the first key of the text", fixture("uncompressed.asc"), own.secret_armored + recipient, false,
         "No suitable key"},
        {"AEAD instead of MDC", aead_message(own.public_armored, "Grüße"), own.secret_armored, true, "Grüße"},
        {"CFB without MDC", fixture("no-mdc.asc"), recipient, false, not_protected_text},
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
    // A case passes only if success matches and the text or the error message equals the expected
    // string.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto plain = decrypt(c.message, c.key);
        EXPECT_EQ(plain.ok(), c.ok);
        EXPECT_EQ(plain.ok() ? *plain : plain.error(), c.expected);
    }
}

TEST(PgpRoundTrip, CallsOnSeveralThreadsAtOnce) {
    KeyPair pair = new_pair();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value so each thread keeps its own number; the rest are shared, and
        // only good is written from several threads.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                std::string text = "Faden " + std::to_string(t) + " Runde " + std::to_string(i);
                auto own = generate_key_pair("Faden", "faden@example.org");
                // A failed step skips the round, so any failure leaves the count below 20.
                if (!own) continue;
                auto message = encrypt_for(text, {pair.public_armored, own->public_armored});
                if (!message) continue;
                auto a = decrypt(*message, pair.secret_armored), b = decrypt(*message, own->secret_armored);
                if (a.ok() && b.ok() && *a == text && *b == text) ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads times five rounds give 20 good rounds.
    EXPECT_EQ(good.load(), 20);
}

// Counts entries of /proc/self/fd; the iterator's own descriptor is counted too, but equally in
// both counts.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(PgpDecrypt, CallsLeaveNoDescriptorBehind) {
    KeyPair pair = new_pair();
    auto message = encrypt_for("Hallo", {pair.public_armored});
    ASSERT_TRUE(message.ok()) << message.error();
    // Counting starts after the message exists, so only the twenty encrypt and decrypt pairs are
    // measured.
    std::size_t before = open_descriptors();
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(encrypt_for("Hallo", {pair.public_armored}).ok());
        EXPECT_TRUE(decrypt(*message, pair.secret_armored).ok());
    }
    EXPECT_EQ(open_descriptors(), before);
}

// ---------------------------------------------------------------------------------------------
// Interoperability with GnuPG, in a home of its own that the test removes again.

class GnuPG {
public:
    // status is -1 when the process could not be started or did not exit normally; err then holds
    // the spawn error text.
    struct Run {
        int status = -1;
        std::string out, err;
    };

    // mkdtemp fills in the X characters in place; on failure home_ stays empty and ready reports
    // false.
    GnuPG() {
        char dir[] = "/tmp/dravenor-gpg-XXXXXX";
        if (mkdtemp(dir)) home_ = dir;
    }
    ~GnuPG() {
        if (home_.empty()) return;
        // gpg starts an agent for secret keys; it must not outlive the test.
        run({"gpgconf", "--kill", "all"});
        std::error_code ignored;
        // Errors are ignored so the destructor never throws.
        std::filesystem::remove_all(home_, ignored);
    }
    GnuPG(const GnuPG&) = delete;
    GnuPG& operator=(const GnuPG&) = delete;

    bool ready() const { return !home_.empty(); }

    Run gpg(std::vector<std::string> args, const std::string& input = "") {
        // Batch mode with no terminal keeps gpg from prompting, and the always trust model lets it
        // use imported keys without trust set up.
        args.insert(args.begin(), {"gpg", "--batch", "--no-tty", "--trust-model", "always"});
        return run(args, input);
    }

    Run run(const std::vector<std::string>& args, const std::string& input = "") {
        Run result;
        // The three files live in the temporary home and are rewritten on each call, so they
        // vanish with it.
        std::string in_path = home_ + "/stdin", out_path = home_ + "/stdout", err_path = home_ + "/stderr";
        // The temporary stream is closed at the end of this statement, so the input is complete on
        // disk before the child opens it.
        std::ofstream(in_path, std::ios::binary) << input;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        // argv needs char pointers; the strings in args outlive the spawn.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::string home_var = "GNUPGHOME=" + home_;
        char path_var[] = "PATH=/usr/bin:/bin";
        char locale_var[] = "LC_ALL=C";
        // A minimal environment: GNUPGHOME points gpg at the temporary home, and LC_ALL=C keeps
        // gpg's messages in the English the tests match.
        char* env[] = {home_var.data(), path_var, locale_var, nullptr};
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env);
        posix_spawn_file_actions_destroy(&actions);
        // When spawning fails no child exists, so there is nothing to wait for and no output files
        // to read.
        if (rc != 0) {
            result.err = std::strerror(rc);
            return result;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal also reports -1.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = read_text(out_path);
        result.err = read_text(err_path);
        return result;
    }

private:
    std::string home_;
};

// Keeps listing lines whose first colon field is exactly kind.
std::vector<std::string> colon_lines(const std::string& listing, const std::string& kind) {
    std::vector<std::string> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(kind + ":")) out.push_back(line);
    return out;
}

// Returns the colon field at a zero-based index; field("sig:!:x", 1) reads "sig" then "!" and
// returns "!".
std::string field(const std::string& line, int index) {
    std::istringstream in(line);
    std::string value;
    for (int i = 0; i <= index && std::getline(in, value, ':'); ++i) {
    }
    return value;
}

TEST(PgpGnuPG, TakesOurKeyAndExchangesMessagesWithIt) {
    GnuPG gnupg;
    ASSERT_TRUE(gnupg.ready());
    KeyPair pair = new_pair("Anna Müller", "anna@example.org");
    std::string fingerprint = fingerprint_of(pair.public_armored);

    auto imported = gnupg.gpg({"--import"}, pair.public_armored + pair.secret_armored);
    ASSERT_EQ(imported.status, 0) << imported.err;
    // This text is only matched reliably because run sets LC_ALL=C.
    EXPECT_THAT(imported.err, HasSubstr("secret keys imported: 1"));

    // Both self-signatures check out ("!"), the primary may certify and sign, the subkey
    // encrypt, and nothing expires.
    auto listing = gnupg.gpg({"--with-colons", "--check-sigs", fingerprint});
    ASSERT_EQ(listing.status, 0) << listing.err;
    auto sigs = colon_lines(listing.out, "sig");
    ASSERT_EQ(sigs.size(), 2u) << listing.out;
    for (const auto& sig : sigs) EXPECT_THAT(sig, StartsWith("sig:!:")) << listing.out;
    // Field 10 is the signature class followed by x, exportable: 13 for the user ID certification,
    // 18 for the subkey binding.
    EXPECT_EQ(field(sigs[0], 10), "13x");
    EXPECT_EQ(field(sigs[1], 10), "18x");
    auto pub = colon_lines(listing.out, "pub"), sub = colon_lines(listing.out, "sub"), uid = colon_lines(listing.out, "uid");
    ASSERT_EQ(pub.size(), 1u);
    ASSERT_EQ(sub.size(), 1u);
    ASSERT_EQ(uid.size(), 1u);
    // Fields read as algorithm (3), expiration (6, empty), capabilities (11, lowercase for the key
    // itself and uppercase for the whole key) and curve (16).
    EXPECT_EQ(field(pub[0], 3), "22");
    EXPECT_EQ(field(pub[0], 6), "");
    EXPECT_EQ(field(pub[0], 11), "scESC");
    EXPECT_EQ(field(pub[0], 16), "ed25519");
    EXPECT_EQ(field(sub[0], 3), "18");
    EXPECT_EQ(field(sub[0], 6), "");
    EXPECT_EQ(field(sub[0], 11), "e");
    EXPECT_EQ(field(sub[0], 16), "cv25519");
    // The user ID must come through with its UTF-8 name unchanged.
    EXPECT_EQ(field(uid[0], 9), "Anna Müller <anna@example.org>");

    // GnuPG encrypts to our key, we decrypt.
    std::string from_gnupg = "Grüße von GnuPG 😀\r\nzweite Zeile";
    auto encrypted = gnupg.gpg({"--armor", "--encrypt", "--recipient", fingerprint}, from_gnupg);
    ASSERT_EQ(encrypted.status, 0) << encrypted.err;
    auto plain = decrypt(encrypted.out, pair.secret_armored);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, from_gnupg);

    // We encrypt to our key, GnuPG decrypts with our secret key and sees the packets we meant.
    std::string to_gnupg = "Grüße an GnuPG\r\n";
    auto message = encrypt_for(to_gnupg, {pair.public_armored});
    ASSERT_TRUE(message.ok()) << message.error();
    auto decrypted = gnupg.gpg({"--decrypt"}, *message);
    ASSERT_EQ(decrypted.status, 0) << decrypted.err;
    EXPECT_EQ(decrypted.out, to_gnupg);
    auto dump = gnupg.gpg({"--verbose", "--list-packets"}, *message);
    ASSERT_EQ(dump.status, 0) << dump.err;
    std::string subkey_id = packets(pair.public_armored)[3]["keyid"];
    // gpg prints key ids in uppercase, librnp's dump in lowercase.
    for (auto& c : subkey_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_THAT(dump.out, HasSubstr(":pubkey enc packet: version 3, algo 18, keyid " + subkey_id));
    // gpg must see an MDC, a compressed packet, a binary literal with an empty file name, no
    // signature and AES-256.
    EXPECT_THAT(dump.out, HasSubstr("mdc_method: 2"));
    EXPECT_THAT(dump.out, HasSubstr(":compressed packet: algo=2"));
    EXPECT_THAT(dump.out, HasSubstr("mode b (62)"));
    EXPECT_THAT(dump.out, HasSubstr("name=\"\""));
    EXPECT_THAT(dump.out, Not(HasSubstr(":signature packet:")));
    EXPECT_THAT(dump.err, HasSubstr("gpg: AES256 encrypted data"));
}

TEST(PgpGnuPG, DecryptsWhatWeEncryptToItsOwnKey) {
    GnuPG gnupg;
    ASSERT_TRUE(gnupg.ready());
    // An empty passphrase lets gpg decrypt in batch mode without asking; future-default algorithms
    // and no expiry give a key this module never generated.
    auto made = gnupg.gpg({"--passphrase", "", "--quick-gen-key", "Peer <peer@example.org>", "future-default",
                           "default", "never"});
    ASSERT_EQ(made.status, 0) << made.err;
    auto exported = gnupg.gpg({"--armor", "--export", "peer@example.org"});
    ASSERT_EQ(exported.status, 0) << exported.err;

    std::string text = "Hallo Peer, äöü ß 😀\r\n";
    auto message = encrypt_for(text, {exported.out});
    ASSERT_TRUE(message.ok()) << message.error();
    auto decrypted = gnupg.gpg({"--decrypt"}, *message);
    ASSERT_EQ(decrypted.status, 0) << decrypted.err;
    EXPECT_EQ(decrypted.out, text);
}

}  // namespace
}  // namespace dravenor::pgp
