#pragma once
// Whole-file reads and crash-safe whole-file writes, with the operating system's error texts
// in the form "<message> (os error <code>)".

#include <string>
#include <string_view>

#include "result.hpp"

namespace dravenor::files {

// The OS text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int code);

// Reads a whole file. On failure, os_error holds the errno value of the failed call.
Result<std::string> read_file(const std::string& path, int& os_error);

// Creates the directory and its missing ancestors; errors are ignored (they show on the write).
void create_directories(const std::string& path);

// Writes the file whole: a temporary file in the same directory, fsync, rename over the target,
// fsync of the directory. On any failure the old file is untouched and the temporary removed.
Status write_file_atomic(const std::string& path, std::string_view content);

}  // namespace dravenor::files
