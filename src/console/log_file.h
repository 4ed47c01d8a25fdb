// The progress log: one process-wide plain-text file that receives a copy of
// every progress line, without terminal colour codes, plus a timing line per
// pass. Lines go straight to the file, one write each, so `tail -f` shows them
// as they happen and a killed process loses nothing already reported.
#pragma once

#include <filesystem>
#include <string_view>

namespace lumra::console {

// Opens `path` for appending (created with mode 0666 less the umask, not
// inherited by child processes) and installs it in place of the file installed
// before. On failure nothing changes and a base::Error with the operating
// system's text is thrown, naming the path.
void set_progress_log(const std::filesystem::path& path);

// Closes the installed file, if any.
void close_progress_log();

// True while a file is installed (a cheap check before composing a line).
bool progress_log_installed();

// Writes text without escape sequences and a line break to the installed file;
// nothing when none is installed. A failed write loses that line only: it is
// reported once per installed file as a warning and never fails the caller.
void write_progress_line(std::string_view text);

}  // namespace lumra::console
