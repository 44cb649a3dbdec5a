#include "accounts.hpp"

#include <cerrno>

#include "base64.hpp"
#include "files.hpp"

namespace dravenor::accounts {
namespace {

nlohmann::json host_port_view(const HostPort& hp) {
    return nlohmann::json{{"host", hp.host}, {"port", hp.port}, {"secure", hp.secure}};
}

// Read failures that mean "there is no store yet" rather than "the store is in trouble".
bool means_no_store(int code) {
    return code == ENOENT || code == ENOTDIR || code == EISDIR || code == EACCES || code == EPERM;
}

std::string parent_directory(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "";
    return path.substr(0, slash);
}

}  // namespace

std::string default_protocol() { return "imap"; }

bool is_pop3(const Account& account) { return account.protocol == "pop3"; }

Result<std::string> new_account_id() {
    std::uint8_t raw[9];
    if (auto st = vault::random_bytes(raw, sizeof raw); !st) return st.take_error();
    std::string id;
    for (char c : base64::encode(raw, sizeof raw)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) id += c;
    }
    return id;
}

nlohmann::json public_view(const Account& account) {
    return nlohmann::json{
        {"address", account.address},
        {"hasLogo", account.logo.has_value()},
        {"hasPgp", account.pgp.has_value()},
        {"id", account.id},
        {"imap", host_port_view(account.imap)},
        {"label", account.label},
        {"pop3", account.pop3 ? host_port_view(*account.pop3) : nlohmann::json(nullptr)},
        {"pop3LeaveOnServer", account.pop3LeaveOnServer},
        {"protocol", account.protocol},
        {"signature", account.signature},
        {"smtp", host_port_view(account.smtp)},
        {"user", account.auth.user},
    };
}

Result<Store> load_store(const std::string& path, std::string_view passphrase) {
    int os_error = 0;
    auto content = files::read_file(path, os_error);
    if (!content) {
        if (!means_no_store(os_error)) return content.take_error();
        auto salt = vault::new_salt();
        if (!salt) return salt.take_error();
        return Store{std::move(*salt), {}, {}, {}};
    }
    auto file = json::from_text<StoreFile>(*content);
    if (!file) return file.take_error();
    auto salt = base64::decode(file->salt);
    if (!salt) return salt.take_error();
    auto key = vault::derive_master_key(passphrase, *salt);
    if (!key) return key.take_error();
    auto plain = vault::open(*key, file->sealed);
    vault::wipe(key->data(), key->size());
    if (!plain) return plain.take_error();

    Store store;
    store.salt = std::move(*salt);
    if (auto payload = json::from_text<Payload>(*plain)) {
        store.accounts = std::move(payload->accounts);
        store.calendars = std::move(payload->calendars);
        store.contacts = std::move(payload->contacts);
        vault::wipe(*plain);
        return store;
    }
    // The older form: the plaintext was a bare list of accounts.
    auto legacy = json::from_text<std::vector<Account>>(*plain);
    vault::wipe(*plain);
    if (!legacy) return legacy.take_error();
    store.accounts = std::move(*legacy);
    return store;
}

Status save_store(const std::string& path, std::string_view passphrase, const Store& store) {
    auto key = vault::derive_master_key(passphrase, store.salt);
    if (!key) return key.take_error();
    Payload payload{store.accounts, store.calendars, store.contacts};
    std::string plain = json::to_text(payload);
    auto sealed = vault::seal(*key, plain);
    vault::wipe(key->data(), key->size());
    vault::wipe(plain);
    if (!sealed) return sealed.take_error();

    StoreFile file{"dravenor-desktop", 2, base64::encode(store.salt), std::move(*sealed)};
    if (auto dir = parent_directory(path); !dir.empty()) files::create_directories(dir);
    return files::write_file_atomic(path, json::to_text(file));
}

const Account* get_account(const Store& store, std::string_view id) {
    for (const auto& account : store.accounts)
        if (account.id == id) return &account;
    return nullptr;
}

Account* get_account(Store& store, std::string_view id) {
    for (auto& account : store.accounts)
        if (account.id == id) return &account;
    return nullptr;
}

void upsert_account(Store& store, Account account) {
    if (Account* existing = get_account(store, account.id)) {
        *existing = std::move(account);
        return;
    }
    store.accounts.push_back(std::move(account));
}

void remove_account(Store& store, std::string_view id) {
    std::erase_if(store.accounts, [&](const Account& a) { return a.id == id; });
}

}  // namespace dravenor::accounts
