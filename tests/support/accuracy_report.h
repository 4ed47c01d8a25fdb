// The accuracy report of bench/accuracy.py, for tests that score alignments
// against a generated corpus's reference boundaries.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "paths.h"

namespace lumra::test {

struct AccuracyReport {
  int status = -1;   // the script's wait status (0: it ran and succeeded)
  std::string text;  // its standard output: the JSON report, or what went wrong
};

// Runs `bench/accuracy.py REFERENCE TEXTGRIDS --json` of the source tree.
inline AccuracyReport run_accuracy_report(const std::filesystem::path& reference,
                                          const std::filesystem::path& textgrids) {
  const std::string command = "python3 '" + source_dir() + "/bench/accuracy.py' '" + reference.string() + "' '" +
                              textgrids.string() + "' --json";
  AccuracyReport report;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return report;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) report.text.append(buf, n);
  report.status = ::pclose(pipe);
  return report;
}

}  // namespace lumra::test
