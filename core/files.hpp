#pragma once
// Whole-file reads and crash-safe whole-file writes, with the operating system's error texts
// in the form "<message> (os error <code>)". Files are created 0600 and directories 0700: every
// file the program writes holds mail, keys or passwords, sealed or not.

#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace dravenor::files {

// The OS text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The text for a path that names a FIFO, a device or a socket instead of a file.
std::string not_regular_file_text(const std::string& path);

// Reads a whole file. On failure, os_error holds the errno value of the failed call. The open
// never blocks: a FIFO, a device or a socket at the path fails with not_regular_file_text and
// os_error EINVAL; a directory fails with EISDIR.
Result<std::string> read_file(const std::string& path, int& os_error);

// Creates the directory and its missing ancestors with mode 0700; errors are ignored (they
// show on the write). Directories that exist keep their mode.
void create_directories(const std::string& path);

// Writes the file whole: a temporary file "<target>.tmp-<random>" (mode 0600) in the target's
// directory, fsync, rename over the target, fsync of the directory. A symbolic link at the path
// is followed, so the file it points to gets the content and the link stays. On any failure the
// old file is untouched and the temporary removed.
Status write_file_atomic(const std::string& path, std::string_view content);

// Writes a file that must not exist yet, whole or not at all (mode 0600); an existing entry at
// the path fails with "File exists (os error 17)" and is left as it is.
Status write_new_file(const std::string& path, std::string_view content);

// The path a write of this path goes to: the final target of a chain of symbolic links (which
// may not exist yet), or the path itself. Fails with the OS text for a loop of links.
Result<std::string> write_target(const std::string& path);

// The target name of one of our temporaries: "<target>.tmp-<16 hex digits>" gives "<target>"
// (never empty); any other name gives none.
std::optional<std::string_view> temporary_target(std::string_view name);

// Removes the temporaries that writes of "<target_name>" (and of its kept copies
// "<target_name>.replaced-<yyyymmdd>T<hhmmss>Z[-<n>]") left in the directory when their process
// died before the rename: regular files named exactly "<that name>.tmp-<16 hex digits>". Files of
// the user that merely look alike stay. The caller makes sure that no such write runs meanwhile.
// Errors are ignored.
void remove_leftover_temporaries(const std::string& directory, std::string_view target_name);

// The same for every target in the directory: regular files named "<name>.tmp-<16 hex digits>".
void remove_leftover_temporaries(const std::string& directory);

}  // namespace dravenor::files
