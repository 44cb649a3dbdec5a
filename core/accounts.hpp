#pragma once
// The account store: mail accounts with their servers, credentials and key pairs, the address
// book and the calendar subscriptions, and the sealed file "accounts.json" that holds them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_record.hpp"
#include "result.hpp"
#include "vault.hpp"

namespace dravenor::accounts {

struct HostPort {
    std::string host;
    std::uint16_t port = 0;
    bool secure = false;  // TLS from the first byte
};

struct Auth {
    std::string user;
    std::string pass;
};

struct Pgp {
    std::string publicKeyArmored;
    std::string privateKeyArmored;
};

struct Account {
    std::string id;
    std::string label;
    std::string address;
    HostPort imap;
    HostPort smtp;
    Auth auth;
    std::optional<Pgp> pgp;
    std::string signature;
    std::optional<std::string> logo;  // a data: URI
    std::string protocol = "imap";    // "pop3" marks a POP3 account; anything else is IMAP
    std::optional<HostPort> pop3;
    bool pop3LeaveOnServer = false;
};

struct Contact {
    std::string id;
    std::string name;
    std::string email;
};

struct Calendar {
    std::string id;
    std::string name;
    std::string url;
    std::string color;
};

// The decrypted store, held by the unlocked session.
struct Store {
    vault::Bytes salt;
    std::vector<Account> accounts;
    std::vector<Calendar> calendars;
    std::vector<Contact> contacts;
};

// The plaintext sealed inside the store file.
struct Payload {
    std::vector<Account> accounts;
    std::vector<Calendar> calendars;
    std::vector<Contact> contacts;
};

// The whole content of "accounts.json".
struct StoreFile {
    std::string app;
    std::uint32_t v = 0;
    std::string salt;
    vault::Sealed sealed;
};

// The protocol an account has when its record does not say: "imap".
std::string default_protocol();

// True exactly when the account's protocol is "pop3".
bool is_pop3(const Account& account);

// A new id of at most 12 ASCII letters and digits, for accounts, contacts and subscriptions.
// Fails only when the random source does.
Result<std::string> new_account_id();

// The password-free view of an account that the page sees.
nlohmann::json public_view(const Account& account);

// Loads the store; an absent or unreadable-by-design file (missing, a directory, no permission)
// gives a new empty store with a fresh salt. Other read failures (a FIFO or device at the path
// among them), a damaged file or a wrong passphrase fail with the reader's, the decoder's or the
// cipher's text.
Result<Store> load_store(const std::string& path, std::string_view passphrase);

// A store together with its master key, the key derived from the passphrase and its salt.
struct UnlockedStore {
    Store store;
    vault::Key key{};
};

// load_store that also hands out the key it derived, so that an unlock derives only once; for a
// new store (no file) the key is derived from the fresh salt. Fails like load_store.
Result<UnlockedStore> unlock_store(const std::string& path, std::string_view passphrase);

// The store in the content of a store file, opened with the passphrase; fails like load_store
// does for a file with that content.
Result<UnlockedStore> open_store(std::string_view content, std::string_view passphrase);

// The content of the store file; none when there is no store yet (as for load_store). Other
// read failures give the operating system's text.
Result<std::optional<std::string>> read_store_file(const std::string& path);

// Writes the whole store sealed under a key derived from the passphrase and the store's salt,
// through a temporary file and a rename so that the old file stays whole on any failure.
Status save_store(const std::string& path, std::string_view passphrase, const Store& store);

// save_store with the key already derived (it must be the one of the passphrase and the
// store's salt, as the session holds it): the same file, without the derivation. A symbolic
// link at the path is written through; temporaries that a crashed save left beside the file
// are removed first. The caller serialises saves of one path.
Status save_store_under_key(const std::string& path, const vault::Key& key, const Store& store);

// Keeps a store file's content that is about to be replaced as "<path>.replaced-<UTC date and
// time>" (with "-2", "-3", ... appended when that name is taken); an existing file is never
// overwritten. Fails with the operating system's text.
Status keep_replaced_store(const std::string& path, std::string_view content);

// The first account with exactly this id, or nullptr.
const Account* get_account(const Store& store, std::string_view id);
Account* get_account(Store& store, std::string_view id);

// Replaces the first account with the same id in place, or appends.
void upsert_account(Store& store, Account account);

// Removes every account with this id.
void remove_account(Store& store, std::string_view id);

}  // namespace dravenor::accounts

namespace dravenor::json {

template <>
struct Record<accounts::HostPort> {
    static constexpr const char* name = "HostPort";
    static auto fields() {
        using R = accounts::HostPort;
        return std::make_tuple(required("host", &R::host), required("port", &R::port), required("secure", &R::secure));
    }
};

template <>
struct Record<accounts::Auth> {
    static constexpr const char* name = "Auth";
    static auto fields() {
        using R = accounts::Auth;
        return std::make_tuple(required("user", &R::user), optional("pass", &R::pass));
    }
};

template <>
struct Record<accounts::Pgp> {
    static constexpr const char* name = "Pgp";
    static auto fields() {
        using R = accounts::Pgp;
        return std::make_tuple(required("publicKeyArmored", &R::publicKeyArmored),
                               required("privateKeyArmored", &R::privateKeyArmored));
    }
};

template <>
struct Record<accounts::Account> {
    static constexpr const char* name = "Account";
    static auto fields() {
        using R = accounts::Account;
        return std::make_tuple(required("id", &R::id), required("label", &R::label), required("address", &R::address),
                               required("imap", &R::imap), required("smtp", &R::smtp), required("auth", &R::auth),
                               optional("pgp", &R::pgp), optional("signature", &R::signature),
                               optional("logo", &R::logo),
                               optional("protocol", &R::protocol, accounts::default_protocol()),
                               optional("pop3", &R::pop3), optional("pop3LeaveOnServer", &R::pop3LeaveOnServer));
    }
};

template <>
struct Record<accounts::Contact> {
    static constexpr const char* name = "Contact";
    static auto fields() {
        using R = accounts::Contact;
        return std::make_tuple(required("id", &R::id), optional("name", &R::name), required("email", &R::email));
    }
};

template <>
struct Record<accounts::Calendar> {
    static constexpr const char* name = "Calendar";
    static auto fields() {
        using R = accounts::Calendar;
        return std::make_tuple(required("id", &R::id), required("name", &R::name), required("url", &R::url),
                               optional("color", &R::color));
    }
};

template <>
struct Record<accounts::Payload> {
    static constexpr const char* name = "Payload";
    static auto fields() {
        using R = accounts::Payload;
        return std::make_tuple(optional("accounts", &R::accounts), optional("calendars", &R::calendars),
                               optional("contacts", &R::contacts));
    }
};

template <>
struct Record<accounts::StoreFile> {
    static constexpr const char* name = "StoreFile";
    static auto fields() {
        using R = accounts::StoreFile;
        return std::make_tuple(optional("app", &R::app), optional("v", &R::v), required("salt", &R::salt),
                               required("sealed", &R::sealed));
    }
};

}  // namespace dravenor::json
