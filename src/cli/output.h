// The command line's two streams. Everything the command prints goes to the
// process's own file descriptors 1 and 2 (never through the Python host's
// sys.stdout), one whole piece of text per call, so lines from several threads
// never interleave inside a line. Tests capture both streams with
// `CaptureOutput`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace lumra::cli {

// Writes the text to standard output / standard error (or to the capture).
// Write errors (a closed pipe, a full disk) are ignored.
void print_out(std::string_view text);
void print_err(std::string_view text);

// True when the stream is a terminal (false while captured).
bool stdout_is_terminal();
bool stderr_is_terminal();

// Test helper: collects what is printed, process-wide, for its lifetime.
class CaptureOutput {
 public:
  CaptureOutput();
  ~CaptureOutput();
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;

  std::string out() const;
  std::string err() const;

  struct Store;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace lumra::cli
