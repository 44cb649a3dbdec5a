#include <gtest/gtest.h>

#include "account_form.hpp"

using namespace dravenor;
using accounts::Account;

namespace {

nlohmann::json form(const char* extra = "") {
    std::string text = R"({"address":"me@example.org","imap":{"host":"imap.example.org"},)"
                       R"("smtp":{"host":"smtp.example.org"},"auth":{"user":"me","pass":"pw"})";
    text += extra;
    text += "}";
    return nlohmann::json::parse(text);
}

Account stored() {
    Account a;
    a.id = "stored-id";
    a.label = "Alt";
    a.address = "old@example.org";
    a.auth = {"old", "old-pw"};
    a.pgp = accounts::Pgp{"PUB", "SEC"};
    a.signature = "Gruss";
    a.logo = "data:image/png;base64,AAAA";
    a.protocol = "pop3";
    a.pop3 = accounts::HostPort{"pop.example.org", 995, true};
    a.pop3LeaveOnServer = true;
    return a;
}

}  // namespace

TEST(AccountForm, RequiredFieldsInOrder) {
    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {"{}", "Adresse fehlt"},
        {"[]", "Adresse fehlt"},
        {R"({"address":""})", "Adresse fehlt"},
        {R"({"address":5})", "Adresse fehlt"},
        {R"({"address":"a","imap":"imap.example.org"})", "IMAP-Host fehlt"},
        {R"({"address":"a","imap":{"host":"i"}})", "SMTP-Host fehlt"},
        {R"({"address":"a","imap":{"host":"i"},"smtp":{"host":"s"},"auth":{"user":""}})", "Benutzer fehlt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = app_lib::build_account(nlohmann::json::parse(c.body), nullptr);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    auto blank = app_lib::build_account(
        nlohmann::json::parse(R"({"address":" ","imap":{"host":" "},"smtp":{"host":"s"},"auth":{"user":"u"}})"),
        nullptr);
    ASSERT_TRUE(blank.ok());
    EXPECT_EQ(blank->address, " ");
}

TEST(AccountForm, NewAccountDefaults) {
    auto r = app_lib::build_account(form(), nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->label, "me@example.org");
    EXPECT_EQ(r->imap.port, 993);
    EXPECT_TRUE(r->imap.secure);
    EXPECT_EQ(r->smtp.port, 587);
    EXPECT_FALSE(r->smtp.secure);
    EXPECT_EQ(r->auth.pass, "pw");
    EXPECT_FALSE(r->pgp.has_value());
    EXPECT_EQ(r->signature, "");
    EXPECT_FALSE(r->logo.has_value());
    EXPECT_EQ(r->protocol, "imap");
    EXPECT_FALSE(r->pop3.has_value());
    EXPECT_FALSE(r->pop3LeaveOnServer);
    EXPECT_FALSE(r->id.empty());

    auto ports = app_lib::build_account(
        nlohmann::json::parse(R"({"address":"a","imap":{"host":"i","port":"143","secure":"false"},)"
                              R"("smtp":{"host":"s","port":465,"secure":true},"auth":{"user":"u"}})"),
        nullptr);
    ASSERT_TRUE(ports.ok());
    EXPECT_EQ(ports->imap.port, 143);
    EXPECT_TRUE(ports->imap.secure);
    EXPECT_EQ(ports->smtp.port, 465);
    EXPECT_TRUE(ports->smtp.secure);
    EXPECT_EQ(ports->auth.pass, "");
}

TEST(AccountForm, EditingKeepsWhatTheFormLeavesOut) {
    Account old = stored();
    auto r = app_lib::build_account(form(R"(,"label":"","auth":{"user":"me","pass":""},"generatePgp":true)"), &old);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->id, "stored-id");
    EXPECT_EQ(r->label, "me@example.org");
    EXPECT_EQ(r->auth.pass, "old-pw");
    ASSERT_TRUE(r->pgp.has_value());
    EXPECT_EQ(r->pgp->publicKeyArmored, "PUB");
    EXPECT_EQ(r->signature, "Gruss");
    EXPECT_EQ(r->logo, old.logo);
    // No protocol in the form makes it an IMAP account that keeps its POP3 entry.
    EXPECT_EQ(r->protocol, "imap");
    ASSERT_TRUE(r->pop3.has_value());
    EXPECT_EQ(r->pop3->host, "pop.example.org");
    EXPECT_TRUE(r->pop3LeaveOnServer);
}

TEST(AccountForm, LogoSignatureAndProtocol) {
    Account old = stored();
    struct Case {
        const char* extra;
        bool has_logo;
    };
    const Case logos[] = {{R"(,"logo":null)", false}, {R"(,"logo":"")", false}, {R"(,"logo":5)", true}, {"", true},
                          {R"(,"logo":"data:x")", true}};
    for (const auto& c : logos) {
        SCOPED_TRACE(c.extra);
        auto r = app_lib::build_account(form(c.extra), &old);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->logo.has_value(), c.has_logo);
    }
    auto cleared = app_lib::build_account(form(R"(,"signature":"")"), &old);
    EXPECT_EQ(cleared->signature, "");

    auto upper = app_lib::build_account(form(R"(,"protocol":"POP3")"), nullptr);
    EXPECT_EQ(upper->protocol, "imap");
    auto pop = app_lib::build_account(form(R"(,"protocol":"pop3")"), nullptr);
    ASSERT_TRUE(pop->pop3.has_value());
    EXPECT_EQ(pop->pop3->host, "imap.example.org");
    EXPECT_EQ(pop->pop3->port, 995);
    EXPECT_TRUE(pop->pop3->secure);
    auto pop_own = app_lib::build_account(
        form(R"(,"protocol":"pop3","pop3":{"host":"p","port":"1995","secure":false},"pop3LeaveOnServer":true)"), nullptr);
    EXPECT_EQ(pop_own->pop3->host, "p");
    EXPECT_EQ(pop_own->pop3->port, 1995);
    EXPECT_FALSE(pop_own->pop3->secure);
    EXPECT_TRUE(pop_own->pop3LeaveOnServer);
}

TEST(AccountForm, KeyPairOnRequestOnly) {
    auto none = app_lib::build_account(form(R"(,"generatePgp":"true")"), nullptr);
    EXPECT_FALSE(none->pgp.has_value());
    auto made = app_lib::build_account(form(R"(,"label":"Ich","generatePgp":true)"), nullptr);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_TRUE(made->pgp.has_value());
    EXPECT_NE(made->pgp->publicKeyArmored.find("-----BEGIN PGP PUBLIC KEY BLOCK-----"), std::string::npos);
    EXPECT_NE(made->pgp->privateKeyArmored.find("-----BEGIN PGP PRIVATE KEY BLOCK-----"), std::string::npos);
}
