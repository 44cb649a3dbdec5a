/*
 * Exercises the identity client: normalising an e-mail address into an account id, deriving the
 * keychain key and auth hash from a passphrase and salt, and the connect, login and get_keychain
 * flows against a local HTTPS peer. One peer serves the whole suite, and every request is checked
 * against that peer's CA. Each test works below a path prefix named after itself, so its canned
 * answers and its share of the peer's request log stay apart from other tests. The helpers seed
 * identities the way another installation would, pin answers for an endpoint, list the endpoints
 * that were hit in order, and reopen uploaded keychains with the passphrase.
 */
#include "quelt.hpp"

#include <gtest/gtest.h>

#include "base64.hpp"
#include "json_record.hpp"
#include "peers/https_peer.hpp"

namespace dravenor {
namespace {

using nlohmann::json;
using test::HttpsPeer;

class QueltTest : public ::testing::Test {
protected:
    // The peer is created before the first test and deleted after the last one. Its canned answers
    // and request log therefore persist from test to test, which is why each test filters
    // everything by its own prefix.
    static void SetUpTestSuite() { peer = new HttpsPeer(HttpsPeer::Scheme::Https); }
    static void TearDownTestSuite() { delete peer; }

    void SetUp() override {
        // An assertion in SetUp stops the test before its body runs, so no test talks to a peer
        // that failed to start.
        ASSERT_TRUE(peer->ready());
        anchors.pem = peer->ca_pem();
        // options keeps a pointer to the anchors member, so it is only valid while this fixture
        // object lives. Every request, including those to the admin endpoints, trusts only the
        // peer's CA.
        options.anchors = &anchors;
        // Each test has its own identities and canned answers below its own prefix.
        prefix = "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // For a test named Foo, base becomes the peer's base URL followed by "/Foo/api/identity",
        // and the client appends "/salt", "/get" or "/put" to it.
        base = peer->base() + prefix + "/api/identity";
    }

    // Makes the peer answer every request to this endpoint with the status and body.
    void can(const std::string& endpoint, int status, const std::string& body) {
        // The body travels as hex inside the JSON, so any bytes survive, even ones that are not
        // UTF-8. Each byte becomes two lowercase digits, high nibble first: the byte 0xE9 becomes
        // "e9", and "ok" becomes "6f6b".
        std::string hex;
        for (unsigned char c : body) {
            hex += "0123456789abcdef"[c >> 4];
            hex += "0123456789abcdef"[c & 15];
        }
        // The path matches one endpoint under this test's prefix only, for example
        // "/Foo/api/identity/salt".
        json entry{{"path", prefix + "/api/identity/" + endpoint}, {"status", status}, {"hex", hex}};
        auto sent = http::send({http::Method::Post, peer->base() + "/admin/respond", "application/json", entry.dump()},
                               options);
        ASSERT_TRUE(sent.ok()) << sent.error();
    }

    // The requests of this test, in order.
    std::vector<json> requests() {
        auto got = http::send({http::Method::Get, peer->base() + "/admin/log", "", ""}, options);
        std::vector<json> mine;
        // If the log cannot be fetched, the list comes back empty, so later size or order checks
        // fail instead of parsing a missing body.
        if (!got) return mine;
        for (auto& entry : json::parse(got->body))
            if (entry["path"].get<std::string>().rfind(prefix + "/", 0) == 0) mine.push_back(entry);
        return mine;
    }

    std::vector<std::string> endpoints() {
        std::vector<std::string> out;
        for (auto& entry : requests()) {
            std::string path = entry["path"];
            // Only the last path segment is kept, slash included: "/Foo/api/identity/salt" becomes
            // "/salt".
            out.push_back(path.substr(path.rfind('/')));
        }
        return out;
    }

    // Stores an identity at the service with a keychain sealed around the plaintext, as another
    // installation would have left it.
    void seed(const std::string& account_id, const std::string& passphrase, const std::string& plaintext) {
        // The salt is 16 bytes, each equal to 7. ConnectToKnownIdentityKeepsOtherMembers checks
        // that connect reuses exactly this salt.
        vault::Bytes salt(16, 7);
        auto identity = quelt::derive_identity(passphrase, salt);
        ASSERT_TRUE(identity.ok());
        auto sealed = vault::seal(identity->keychain_key, plaintext);
        ASSERT_TRUE(sealed.ok());
        json body{{"accountId", account_id},
                  {"authHash", identity->auth_hash},
                  {"keychain", {{"ct", sealed->ct}, {"iv", sealed->iv}}},
                  {"saltB64", base64::encode(salt)}};
        // Seeding goes through the peer like any client does, so it appears in requests() as the
        // first "/put" of the test.
        auto stored = quelt::post_json(base + "/put", body, options);
        ASSERT_TRUE(stored.ok());
        ASSERT_EQ(stored->status, 200);
    }

    // Opens the keychain that a "/put" request carried.
    std::string open_put(const json& request, const std::string& passphrase) {
        // The log stores each request body as a JSON string, so it is parsed a second time here.
        json body = json::parse(request["body"].get<std::string>());
        auto salt = base64::decode(body["saltB64"].get<std::string>());
        auto identity = quelt::derive_identity(passphrase, *salt);
        auto plain = vault::open(identity->keychain_key,
                                 vault::Sealed{body["keychain"]["iv"], body["keychain"]["ct"]});
        // On failure this returns the reason as text instead of failing, so a mismatched EXPECT_EQ
        // shows why the keychain did not open.
        return plain.ok() ? *plain : "(unopened) " + plain.error();
    }

    static HttpsPeer* peer;
    tls::TrustAnchors anchors;
    http::Options options;
    std::string prefix;
    std::string base;
};

HttpsPeer* QueltTest::peer = nullptr;

// The normalisation trims Unicode whitespace, not just ASCII spaces and tabs, and lower-cases
// non-ASCII letters as well. An empty address stays empty.
TEST(QueltAccountId, TrimsUnicodeSpaceAndLowerCases) {
    struct Case {
        const char* email;
        const char* id;
    };
    const Case cases[] = {
        {"  Alice@Example.COM\t", "alice@example.com"},
        {"\xC2\xA0" "BOB@x.ch\xE2\x80\x83", "bob@x.ch"},       // no-break space, em space
        {"\xC3\x84RGER@M\xC3\x9C" "NCHEN.DE", "\xC3\xA4rger@m\xC3\xBC" "nchen.de"},  // ÄRGER@MÜNCHEN.DE
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        EXPECT_EQ(quelt::account_id_for(c.email), c.id);
    }
}

TEST(QueltDerive, MatchesArgon2idWith64BytesAndRefusesShortSalts) {
    std::string salt_text = "saltsalt12345678";
    vault::Bytes salt(salt_text.begin(), salt_text.end());
    auto identity = quelt::derive_identity("correct horse", salt);
    ASSERT_TRUE(identity.ok()) << identity.error();
    // echo -n "correct horse" | argon2 saltsalt12345678 -id -t 3 -k 65536 -p 1 -l 64 -r
    EXPECT_EQ(base64::encode(identity->keychain_key.data(), 32),
              base64::encode(std::string("\xb6\xab\xfd\xb8\x07\xe6\xf3\x0e\xbe\xcc\x07\x0c\xba\xc9\x79\x86"
                                         "\x91\x41\x78\x9e\x42\x9f\x95\xe8\x26\x66\x7c\x71\xd7\xc4\x03\xcc",
                                         32)));
    // A 44-character base64 text encodes 32 bytes: 32 bytes make ceil(32/3) = 11 groups, and 11
    // groups of 4 give 44 characters, one of them padding.
    EXPECT_EQ(identity->auth_hash, "8MjGCyuD2jmn7ROL6iaxh3amSbMoWeUs0yjQko6WIuE=");
    EXPECT_EQ(identity->auth_hash.size(), 44u);

    // Derivation is deterministic for the same passphrase and salt. Login depends on this to
    // recompute the auth hash that the service compares.
    auto again = quelt::derive_identity("correct horse", salt);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->auth_hash, identity->auth_hash);

    // A 7-byte salt is refused, while the 8-byte salt in KeychainAnswersThatFail is accepted.
    auto short_salt = quelt::derive_identity("correct horse", vault::Bytes(7, 1));
    ASSERT_FALSE(short_salt.ok());
    EXPECT_EQ(short_salt.error(), "salt is too short");
}

TEST_F(QueltTest, ConnectMakesNewIdentityWithTwoRequests) {
    json payload{{"accounts", json::array()}, {"calendars", json::array()}, {"contacts", json::array()}};
    auto id = quelt::connect(base, "  Neu@Example.ORG ", "pass phrase", payload, options);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, "neu@example.org");

    auto seen = requests();
    // A new identity costs two requests: "/salt" finds no identity, and "/put" creates it. No
    // "/get" is made.
    ASSERT_EQ(endpoints(), (std::vector<std::string>{"/salt", "/put"}));
    // The salt request carries only the normalised account id, as compact JSON.
    EXPECT_EQ(seen[0]["body"], R"({"accountId":"neu@example.org"})");
    EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");

    // Keys in sorted order, the envelope's too.
    std::string put = seen[1]["body"];
    json body = json::parse(put);
    EXPECT_LT(put.find("\"accountId\""), put.find("\"authHash\""));
    EXPECT_LT(put.find("\"authHash\""), put.find("\"keychain\""));
    EXPECT_LT(put.find("\"ct\""), put.find("\"iv\""));
    EXPECT_LT(put.find("\"keychain\""), put.find("\"saltB64\""));
    // A 24-character base64 salt is 16 bytes: ceil(16/3) = 6 groups of 4 characters.
    EXPECT_EQ(body["saltB64"].get<std::string>().size(), 24u);
    EXPECT_EQ(body["accountId"], "neu@example.org");
    // The keychain holds a single member, dravenorNative, which wraps the payload.
    EXPECT_EQ(open_put(seen[1], "pass phrase"), (json{{"dravenorNative", payload}}.dump()));

    // The identity now exists: login finds the payload.
    auto back = quelt::login(base, "neu@example.org", "pass phrase", options);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, payload);
}

TEST_F(QueltTest, ConnectToKnownIdentityKeepsOtherMembers) {
    // The seeded keychain also contains a member that belongs to another program.
    seed("alice@example.com", "alice-pp", R"({"otherApp":{"notes":[1,2,"drei"]},"dravenorNative":{"old":true}})");
    json payload{{"accounts", json::array({json{{"id", "a1"}}})}};
    auto id = quelt::connect(base, "Alice@Example.com", "alice-pp", payload, options);
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(*id, "alice@example.com");

    auto seen = requests();
    // The seed's "/put" comes first. Connect to an existing identity then fetches the salt, reads
    // the keychain, and writes it back.
    ASSERT_EQ(endpoints(), (std::vector<std::string>{"/put", "/salt", "/get", "/put"}));  // seed first
    // The "/get" body carries the auth hash recomputed from the passphrase and the fetched salt,
    // and it must equal the hash that was seeded.
    EXPECT_EQ(seen[2]["body"], json({{"accountId", "alice@example.com"},
                                     {"authHash", json::parse(seen[0]["body"].get<std::string>())["authHash"]}})
                                   .dump());
    json keychain = json::parse(open_put(seen[3], "alice-pp"));
    // Other members survive untouched, while dravenorNative is replaced whole; "old" is gone.
    EXPECT_EQ(keychain, (json{{"otherApp", {{"notes", {1, 2, "drei"}}}}, {"dravenorNative", payload}}));
    // The salt of the identity is kept.
    EXPECT_EQ(json::parse(seen[3]["body"].get<std::string>())["saltB64"], base64::encode(vault::Bytes(16, 7)));
}

TEST_F(QueltTest, WrongPassphraseFailsAndUploadsNothing) {
    seed("carol@example.com", "right", R"({"dravenorNative":{}})");
    auto in = quelt::login(base, "carol@example.com", "wrong", options);
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error(), "Passphrase passt nicht zur Tessmark-Identität");

    auto up = quelt::connect(base, "carol@example.com", "wrong", json::object(), options);
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error(), "Passphrase passt nicht zur Tessmark-Identität");
    // Each call stops after a failed "/get": login first, then connect. Neither of them reaches
    // "/put".
    EXPECT_EQ(endpoints(), (std::vector<std::string>{"/put", "/salt", "/get", "/salt", "/get"}));
}

TEST_F(QueltTest, LoginOfUnknownAddressAsksOnlyForTheSalt) {
    auto in = quelt::login(base, "nobody@example.com", "x", options);
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error(), "Keine Tessmark-Identität für diese Adresse gefunden");
    // When no identity exists, login stops after "/salt" and never asks for the keychain.
    EXPECT_EQ(endpoints(), (std::vector<std::string>{"/salt"}));
}

// Login returns the dravenorNative member exactly as it is stored, even when it is an array. It
// returns an empty object when the member is missing, or when the plaintext is not a JSON object,
// not JSON at all, or null.
TEST_F(QueltTest, LoginReturnsTheMemberAsStored) {
    struct Case {
        const char* email;
        const char* plaintext;
        json expected;
    };
    const Case cases[] = {
        {"array@example.com", R"({"dravenorNative":[1,"zwei",null]})", json::array({1, "zwei", nullptr})},
        {"none@example.com", R"({"otherApp":{}})", json::object()},
        {"list@example.com", R"([1,2])", json::object()},
        {"nojson@example.com", "not json at all", json::object()},
        {"null@example.com", "null", json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email);
        seed(c.email, "pp", c.plaintext);
        auto got = quelt::login(base, c.email, "pp", options);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, c.expected);
    }
}

TEST_F(QueltTest, ConnectReplacesUnreadableKeychainsButNotForeignOnes) {
    seed("nojson@example.com", "pp", "not json at all");
    ASSERT_TRUE(quelt::connect(base, "nojson@example.com", "pp", json{{"v", 1}}, options).ok());
    seed("null@example.com", "pp", "null");
    ASSERT_TRUE(quelt::connect(base, "null@example.com", "pp", json{{"v", 2}}, options).ok());
    auto seen = requests();
    // Each seed-and-connect pair makes four requests ("/put", "/salt", "/get", "/put"), so indexes
    // 3 and 7 are the two uploads made by connect.
    ASSERT_EQ(seen.size(), 8u);
    // Connect replaces a keychain that is not JSON, or that is null, with a new object holding
    // only dravenorNative.
    EXPECT_EQ(open_put(seen[3], "pp"), R"({"dravenorNative":{"v":1}})");
    EXPECT_EQ(open_put(seen[7], "pp"), R"({"dravenorNative":{"v":2}})");

    // Another program's array cannot take the member; it is left alone.
    seed("array@example.com", "pp", "[1,2]");
    auto up = quelt::connect(base, "array@example.com", "pp", json::object(), options);
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error(), "Schlüsselbund ist kein JSON-Objekt");
    // 8 requests before, plus the seed's "/put", plus "/salt" and "/get", makes 11.
    EXPECT_EQ(requests().size(), 11u);  // seed, /salt, /get: no "/put"
}

// For every broken salt answer, login and connect fail with the same text. Texts from the base64
// decoder and the JSON parser are passed on unchanged.
TEST_F(QueltTest, SaltAnswersThatFail) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {500, "oops", "Salt-Abruf fehlgeschlagen (500)"},
        {302, "", "Salt-Abruf fehlgeschlagen (302)"},
        {200, R"({"saltB64": 12})", "kein Salt in Antwort"},
        {200, R"(["c2FsdHNhbHQ="])", "kein Salt in Antwort"},
        {200, R"({"saltB64": "*AAA"})", "Invalid symbol 42, offset 0."},
        {200, "<html>", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        can("salt", c.status, c.body);
        auto in = quelt::login(base, "a@b.c", "x", options);
        ASSERT_FALSE(in.ok());
        EXPECT_EQ(in.error(), c.error);
        auto up = quelt::connect(base, "a@b.c", "x", json::object(), options);
        ASSERT_FALSE(up.ok());
        EXPECT_EQ(up.error(), c.error);
    }
    // None of the broken salt answers lets either call go past "/salt".
    for (const auto& path : endpoints()) EXPECT_EQ(path, "/salt");
}

TEST_F(QueltTest, KeychainAnswersThatFail) {
    can("salt", 200, R"({"saltB64": "c2FsdHNhbHQ="})");
    auto identity = quelt::derive_identity("x", vault::Bytes{'s', 'a', 'l', 't', 's', 'a', 'l', 't'});
    ASSERT_TRUE(identity.ok());
    auto other_key = vault::seal(vault::Key{}, "{}");
    ASSERT_TRUE(other_key.ok());
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // The cases cover a non-200 status, a missing keychain, a missing or mistyped field, malformed
    // base64, and well-formed envelopes that do not open. Deserializer messages pass through with
    // their line and column.
    const Case cases[] = {
        {403, "", "Schlüsselbund-Abruf fehlgeschlagen (403)"},
        {200, "{}", "invalid type: null, expected struct Sealed"},
        {200, R"({"keychain": {"iv": "AAAAAAAAAAAAAAAA"}})", "missing field `ct` at line 1 column 39"},
        {200, R"({"keychain": {"iv": "AAAAAAAAAAAAAAAA", "ct": 5}})",
         "invalid type: integer `5`, expected a string at line 1 column 47"},
        {200, R"({"keychain": {"iv": "AAAAAAAAAAAAAAA=", "ct": "AAAAAAAAAAAAAAAAAAAAAAAA"}})",
         "Schlüsselbund-Entschlüsselung fehlgeschlagen"},
        {200, R"({"keychain": {"iv": "AA!A", "ct": "AAAA"}})", "Invalid symbol 33, offset 2."},
        {200, json{{"keychain", {{"iv", other_key->iv}, {"ct", other_key->ct}}}}.dump(),
         "Schlüsselbund-Entschlüsselung fehlgeschlagen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        can("get", c.status, c.body);
        // get_keychain is called directly with the derived auth hash and key, so only the "/get"
        // answer varies from case to case.
        auto got = quelt::get_keychain(base, "a@b.c", identity->auth_hash, identity->keychain_key, options);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), c.error);
    }
}

TEST_F(QueltTest, RefusedUploadQuotesTheStartOfTheAnswer) {
    std::string long_answer;
    // Each iteration adds "ä" (2 bytes) and "b" (1 byte), so 150 iterations give 300 characters in
    // 450 bytes.
    for (int i = 0; i < 150; ++i) long_answer += "\xC3\xA4" "b";  // 300 characters, 450 bytes
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {201, long_answer, "Hochladen fehlgeschlagen (201): " + long_answer.substr(0, 180)},
        {500, "kaputt", "Hochladen fehlgeschlagen (500): kaputt"},
        {413, "", "Hochladen fehlgeschlagen (413): "},
        {400, "caf\xE9", "Hochladen fehlgeschlagen (400): "},  // not UTF-8: counts as empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        can("put", c.status, c.body);
        // The address is new, so connect goes from "/salt" straight to the canned "/put".
        auto up = quelt::connect(base, "new@example.com", "x", json::object(), options);
        ASSERT_FALSE(up.ok());
        EXPECT_EQ(up.error(), c.error);
    }
}

// The HTTP client's own error text reaches the caller unchanged. A host under the reserved
// .invalid domain never resolves, so the failure happens before any TLS step.
TEST(QueltNetwork, FailuresAreTheClientsText) {
    tls::TrustAnchors anchors{""};
    http::Options options;
    options.anchors = &anchors;
    auto in = quelt::login("https://identity.example.invalid/api/identity", "a@b.c", "x", options);
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error(), "Could not resolve host: identity.example.invalid");
}

}  // namespace
}  // namespace dravenor
