/*
 * Reads, opens, seals and writes the account store file, and edits the account list in memory.
 * read_store_file tells an absent store from a failing read. open_store parses the file, decodes
 * its salt, derives the master key and opens the sealed payload, accepting the payload object or a
 * bare account list. unlock_store and load_store build on it and give a fresh salt when there is
 * no file. save_store derives the key and hands it to save_store_under_key, which seals the
 * payload and writes it atomically at the link target. Derived keys and plaintext are wiped once
 * they are no longer needed.
 */
#include "accounts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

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

// keep_replaced_store tries the plain name, then the suffixes "-2" through "-100".
constexpr int max_replaced_names = 100;

// "dir/file" gives "dir", "/file" gives "/", and a bare "file" gives "", which the caller replaces
// with the current directory.
std::string parent_directory(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// "dir/accounts.json" gives "accounts.json"; a path without a slash comes back whole.
std::string file_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string default_protocol() { return "imap"; }

bool is_pop3(const Account& account) { return account.protocol == "pop3"; }

// Nine bytes encode to exactly 12 Base64 symbols without padding. Dropping every "+" and "/"
// leaves 12 or fewer letters and digits.
Result<std::string> new_account_id() {
    std::uint8_t raw[9];
    if (auto st = vault::random_bytes(raw, sizeof raw); !st) return st.take_error();
    std::string id;
    for (char c : base64::encode(raw, sizeof raw)) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) id += c;
    }
    return id;
}

// The password is left out; for the key pair and the logo, only whether they are present is shown.
// "pop3" is null when the account has none.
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

Result<std::optional<std::string>> read_store_file(const std::string& path) {
    int os_error = 0;
    // read_file fills os_error only for the caller to sort the failure; content carries the
    // reader's own error text.
    auto content = files::read_file(path, os_error);
    if (content) return std::optional<std::string>(std::move(*content));
    if (means_no_store(os_error)) return std::optional<std::string>();
    return content.take_error();
}

Result<UnlockedStore> open_store(std::string_view content, std::string_view passphrase) {
    auto file = json::from_text<StoreFile>(content);
    if (!file) return file.take_error();
    auto salt = base64::decode(file->salt);
    if (!salt) return salt.take_error();
    auto key = vault::derive_master_key(passphrase, *salt);
    if (!key) return key.take_error();
    UnlockedStore unlocked;
    unlocked.key = *key;
    // The copy now in unlocked.key is the only one left.
    vault::wipe(key->data(), key->size());
    auto plain = vault::open(unlocked.key, file->sealed);
    if (!plain) {
        // A wrong passphrase or a damaged envelope ends here, with the key wiped before the
        // cipher's error is returned.
        vault::wipe(unlocked.key.data(), unlocked.key.size());
        return plain.take_error();
    }

    Store& store = unlocked.store;
    store.salt = std::move(*salt);
    if (auto payload = json::from_text<Payload>(*plain)) {
        store.accounts = std::move(payload->accounts);
        store.calendars = std::move(payload->calendars);
        store.contacts = std::move(payload->contacts);
        vault::wipe(*plain);
        return unlocked;
    }
    // The older form: the plaintext was a bare list of accounts.
    auto legacy = json::from_text<std::vector<Account>>(*plain);
    // The plaintext is wiped before the outcome of the legacy parse is looked at, so it is gone on
    // both paths.
    vault::wipe(*plain);
    if (!legacy) {
        vault::wipe(unlocked.key.data(), unlocked.key.size());
        // The error returned is the legacy parser's, not the one from the payload attempt.
        return legacy.take_error();
    }
    // A legacy store has no calendars or contacts; they stay empty.
    store.accounts = std::move(*legacy);
    return unlocked;
}

Result<UnlockedStore> unlock_store(const std::string& path, std::string_view passphrase) {
    auto content = read_store_file(path);
    if (!content) return content.take_error();
    if (*content) return open_store(**content, passphrase);
    auto salt = vault::new_salt();
    if (!salt) return salt.take_error();
    auto key = vault::derive_master_key(passphrase, *salt);
    if (!key) return key.take_error();
    // A new store is only held in memory; nothing is written until a save.
    UnlockedStore unlocked{Store{std::move(*salt), {}, {}, {}}, *key};
    vault::wipe(key->data(), key->size());
    return unlocked;
}

Result<Store> load_store(const std::string& path, std::string_view passphrase) {
    auto content = read_store_file(path);
    if (!content) return content.take_error();
    if (!*content) {
        // No store yet: nothing to open, so no derivation either.
        auto salt = vault::new_salt();
        if (!salt) return salt.take_error();
        return Store{std::move(*salt), {}, {}, {}};
    }
    auto unlocked = open_store(**content, passphrase);
    if (!unlocked) return unlocked.take_error();
    // The key is wiped here because only the store is handed back.
    vault::wipe(unlocked->key.data(), unlocked->key.size());
    return std::move(unlocked->store);
}

Status save_store(const std::string& path, std::string_view passphrase, const Store& store) {
    // Each save pays one full key derivation; save_store_under_key avoids it when the session
    // already holds the key.
    auto key = vault::derive_master_key(passphrase, store.salt);
    if (!key) return key.take_error();
    auto saved = save_store_under_key(path, *key, store);
    vault::wipe(key->data(), key->size());
    return saved;
}

Status save_store_under_key(const std::string& path, const vault::Key& key, const Store& store) {
    Payload payload{store.accounts, store.calendars, store.contacts};
    std::string plain = json::to_text(payload);
    auto sealed = vault::seal(key, plain);
    // Wiped right after sealing, whether or not sealing succeeded.
    vault::wipe(plain);
    if (!sealed) return sealed.take_error();

    StoreFile file{"dravenor-desktop", 2, base64::encode(store.salt), std::move(*sealed)};
    // A linked store file is written where the link points, and that is where a crashed save
    // left its temporaries.
    auto target = files::write_target(path);
    if (!target) return target.take_error();
    if (auto dir = parent_directory(*target); !dir.empty()) {
        files::create_directories(dir);
        // Leftover temporaries are matched by the target's file name within its directory.
        files::remove_leftover_temporaries(dir, file_name(*target));
    } else {
        files::remove_leftover_temporaries(".", *target);
    }
    return files::write_file_atomic(*target, json::to_text(file));
}

Status keep_replaced_store(const std::string& path, std::string_view content) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    // "%Y%m%dT%H%M%SZ" gives 16 characters, well within stamp.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string base = path + ".replaced-" + stamp;
    // Two logins within one second must not share a name: the first copy is never overwritten.
    for (int n = 1; n <= max_replaced_names; ++n) {
        std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        struct stat st{};
        // lstat counts a symbolic link as taken, even one that points nowhere.
        if (::lstat(name.c_str(), &st) == 0) continue;
        // write_new_file refuses a name taken meanwhile, so even then nothing is overwritten.
        return files::write_new_file(name, content);
    }
    // Reached only when all 100 names exist.
    return fail(files::os_error_text(EEXIST));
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

// Replaces the whole record in place, password included, so the account keeps its position in the
// list.
void upsert_account(Store& store, Account account) {
    if (Account* existing = get_account(store, account.id)) {
        *existing = std::move(account);
        return;
    }
    store.accounts.push_back(std::move(account));
}

void remove_account(Store& store, std::string_view id) {
    // Does nothing when no account has this id.
    std::erase_if(store.accounts, [&](const Account& a) { return a.id == id; });
}

}  // namespace dravenor::accounts
