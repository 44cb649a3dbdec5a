// Writes an empty account store sealed under a passphrase: dravenor_e2e_seed PATH PASSPHRASE.
// The window tests use it for the returning-user screens before the page itself can save one.

#include <cstdio>

#include "accounts.hpp"
#include "vault.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: dravenor_e2e_seed PATH PASSPHRASE\n");
        return 2;
    }
    auto salt = dravenor::vault::new_salt();
    if (!salt) {
        std::fprintf(stderr, "%s\n", salt.error().c_str());
        return 1;
    }
    dravenor::accounts::Store store;
    store.salt = *salt;
    auto saved = dravenor::accounts::save_store(argv[1], argv[2], store);
    if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return 1;
    }
    return 0;
}
