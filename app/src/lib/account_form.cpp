/*
 * Turns a JSON form into a complete account, reading every member through helpers that treat a
 * missing member, a non-object container or a value of the wrong JSON type alike as absent. Four
 * texts are required and are checked in a fixed order, so the first one missing decides the error.
 * When a stored account is passed, each optional part the form leaves out is carried over from it,
 * along with its id. Otherwise defaults apply, and a fresh id is drawn as the last step.
 */
#include "account_form.hpp"

#include "pgp.hpp"
#include "request_helpers.hpp"

namespace app_lib {
namespace {

using dravenor::fail;
using dravenor::accounts::Account;
using dravenor::accounts::HostPort;

// A lasting JSON null, so member can return a reference even when nothing is found.
const nlohmann::json null_value;

// The member when the value is an object holding it, else JSON null (which every reader below
// treats as absent).
const nlohmann::json& member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return null_value;
    auto it = value.find(key);
    return it == value.end() ? null_value : *it;
}

// Points into value and is valid only while value lives; null when the member is absent or not a
// JSON string.
const std::string* string_member(const nlohmann::json& value, const char* key) {
    const auto& m = member(value, key);
    return m.is_string() ? &m.get_ref<const std::string&>() : nullptr;
}

// An absent member, a non-string member and "" all give "", so callers cannot tell them apart.
std::string non_empty(const nlohmann::json& value, const char* key) {
    const std::string* s = string_member(value, key);
    return s ? *s : std::string();
}

const bool* bool_member(const nlohmann::json& value, const char* key) {
    const auto& m = member(value, key);
    return m.is_boolean() ? m.get_ptr<const bool*>() : nullptr;
}

// Port and secure fall back to their defaults independently. For example, {"port":"143"} on the
// IMAP entry gives port 143 with secure still true, while an out-of-range or non-numeric port
// gives the default port.
HostPort server(const nlohmann::json& entry, std::string host, std::uint16_t default_port, bool default_secure) {
    HostPort hp;
    hp.host = std::move(host);
    hp.port = portval(member(entry, "port")).value_or(default_port);
    const bool* secure = bool_member(entry, "secure");
    hp.secure = secure ? *secure : default_secure;
    return hp;
}

}  // namespace

dravenor::Result<Account> build_account(const nlohmann::json& form, const Account* existing) {
    std::string address = non_empty(form, "address");
    // The address is checked first, so a form lacking both address and user fails with "Adresse
    // fehlt".
    if (address.empty()) return fail("Adresse fehlt");
    const auto& imap = member(form, "imap");
    std::string imap_host = non_empty(imap, "host");
    if (imap_host.empty()) return fail("IMAP-Host fehlt");
    const auto& smtp = member(form, "smtp");
    std::string smtp_host = non_empty(smtp, "host");
    if (smtp_host.empty()) return fail("SMTP-Host fehlt");
    const auto& auth = member(form, "auth");
    std::string user = non_empty(auth, "user");
    if (user.empty()) return fail("Benutzer fehlt");

    Account account;
    account.address = address;
    std::string label = non_empty(form, "label");
    account.label = label.empty() ? address : label;
    // IMAP defaults to 993 with secure set; SMTP defaults to 587 with secure unset.
    account.imap = server(imap, imap_host, 993, true);
    account.smtp = server(smtp, smtp_host, 587, false);

    account.auth.user = user;
    std::string pass = non_empty(auth, "pass");
    // A blank password keeps the stored one when editing; a new account with none keeps the
    // field's default.
    if (!pass.empty()) account.auth.pass = pass;
    else if (existing) account.auth.pass = existing->auth.pass;

    // A stored key pair always wins over generatePgp, so editing never replaces a key. Generation
    // runs only for the boolean true, and its failure fails the whole build.
    if (existing && existing->pgp) {
        account.pgp = existing->pgp;
    } else if (const bool* generate = bool_member(form, "generatePgp"); generate && *generate) {
        auto pair = dravenor::pgp::generate_key_pair(account.label, address);
        if (!pair) return pair.take_error();
        account.pgp = dravenor::accounts::Pgp{pair->public_armored, pair->secret_armored};
    }

    // Unlike the password, an empty signature text is taken as given; only a missing or non-string
    // member keeps the stored one.
    if (const std::string* signature = string_member(form, "signature")) account.signature = *signature;
    else if (existing) account.signature = existing->signature;

    const auto& logo = member(form, "logo");
    // There are three cases. A non-empty text sets the logo, and a present null or "" clears it.
    // An absent member or any other type keeps the stored logo, or none when the account is new.
    bool logo_present = form.is_object() && form.contains("logo");
    if (logo.is_string() && !logo.get_ref<const std::string&>().empty()) account.logo = logo.get<std::string>();
    else if (logo_present && (logo.is_null() || logo.is_string())) account.logo.reset();
    else if (existing) account.logo = existing->logo;

    const std::string* protocol = string_member(form, "protocol");
    // Any protocol other than exactly "pop3", including a missing one, gives "imap".
    account.protocol = (protocol && *protocol == "pop3") ? "pop3" : "imap";

    if (account.protocol == "pop3") {
        const auto& pop3 = member(form, "pop3");
        std::string host = non_empty(pop3, "host");
        // A POP3 host left blank reuses the IMAP host. When the protocol is IMAP, the stored POP3
        // settings are kept.
        account.pop3 = server(pop3, host.empty() ? imap_host : host, 995, true);
    } else if (existing) {
        account.pop3 = existing->pop3;
    }

    // Read whatever the protocol is.
    if (const bool* leave = bool_member(form, "pop3LeaveOnServer")) account.pop3LeaveOnServer = *leave;
    else if (existing) account.pop3LeaveOnServer = existing->pop3LeaveOnServer;

    // Drawn after every other step, so a form that fails earlier uses up no new id.
    if (existing) {
        account.id = existing->id;
    } else {
        auto id = dravenor::accounts::new_account_id();
        if (!id) return id.take_error();
        account.id = std::move(*id);
    }
    return account;
}

}  // namespace app_lib
