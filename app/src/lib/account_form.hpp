#pragma once
// The account dialog's form turned into a complete account.

#include <nlohmann/json.hpp>

#include "accounts.hpp"
#include "result.hpp"

namespace app_lib {

// Builds the account from the form, starting from the stored account when one is being edited.
// Fails with "Adresse fehlt", "IMAP-Host fehlt", "SMTP-Host fehlt", "Benutzer fehlt", or the key
// generator's text when a requested key pair cannot be made.
dravenor::Result<dravenor::accounts::Account> build_account(const nlohmann::json& form,
                                                            const dravenor::accounts::Account* existing);

}  // namespace app_lib
