#pragma once
// The pieces of the transfer routes (attachments, POP3 sync, drafts, sending) that work without a
// session: reading the composer's attachment entries and writing a saved attachment into the
// Downloads folder under a name that is free.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.hpp"
#include "smtp_client.hpp"

namespace app_lib {

inline constexpr const char* default_content_type = "application/octet-stream";
inline constexpr const char* fallback_file_name = "anhang";

// One member of the body's "attachments": needs a text "name" and a text "base64" whose part
// after the last "," is strict standard Base64; "contentType" defaults to
// "application/octet-stream". Anything else gives no attachment.
std::optional<dravenor::smtp_client::OutAttachment> attachment_entry(const nlohmann::json& entry);

// Every usable entry of the body's "attachments" array, in order; no array gives none.
std::vector<dravenor::smtp_client::OutAttachment> decode_attachments(const nlohmann::json& body);

// True for the characters a saved file name keeps: Unicode letters and numbers, ".", "_", "-"
// and the blank.
bool file_name_char(char32_t c);

// The attachment's name with every other character (and every invalid UTF-8 byte) as "_";
// "anhang" when nothing but blanks is left.
std::string safe_file_name(std::string_view name);

// The directory that stands for the home folder: the value of HOME, or "." when it is unset or
// not valid UTF-8.
std::string home_fallback(const char* home);

// The name of the n-th alternative to a taken file name: "bericht.pdf" gives "bericht (n).pdf",
// "notiz" gives "notiz (n)", ".profil" gives ".profil (n)", "." and ".." give "anhang (n)".
std::string numbered_file_name(std::string_view file_name, std::uint64_t n);

// How many numbered alternatives the search for a free file name tries.
inline constexpr std::uint64_t max_file_number = 10000;

// "Kein freier Dateiname für „bericht.pdf“ (Nummern 1 bis 10000 vergeben)".
std::string no_free_name_text(std::string_view file_name);

// Creates folder/file_name, or the first numbered alternative that does not exist yet, and
// writes the bytes into it. The file is created exclusively, so two saves at the same moment
// never share a file and nothing existing is ever overwritten (a dangling link counts as taken).
// Returns the path written; fails with no_free_name_text when the name and its numbers up to
// max_file_number are all taken, or with the operating system's text for the create or the
// write, and then leaves no file behind.
dravenor::Result<std::string> save_to_free_name(const std::string& folder, const std::string& file_name,
                                                std::string_view bytes);

}  // namespace app_lib
