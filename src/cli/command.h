// The definition of the `lumra` command: its subcommands and their arguments
// (ids, option names, value names, types, defaults and help texts), the help
// and version texts generated from it, the conversion of option values, and
// the parse of an argument list into a `CliCommand`.
//
// The argument parser (CLI11) only splits the list into subcommand, options and
// values; everything the user reads (help, usage, errors) is produced here from
// the definition, so the texts do not depend on the parser's own layout.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"

namespace lumra::cli {

inline constexpr std::string_view kLongAbout =
    "lumra trains Kaldi-style GMM acoustic models, force-aligns speech to transcripts, and serves a browser "
    "viewer for the resulting TextGrids.";
inline constexpr std::string_view kShortAbout = "Forced aligner for speech: train, align and serve";

enum class ValueType {
  Path,      // any operating-system string (not empty)
  Text,      // valid UTF-8
  F32,       // decimal float literal, inf, infinity or nan; no range limit
  Usize,     // decimal digits, optional leading "+"
  U64,       // decimal digits, optional leading "+"
  U16,       // an integer in 0..=65535
  Ip,        // an IPv4 or IPv6 literal
  Speakers,  // parent-dir, prefix or single
  Flag,      // no value: true when given
};

struct ArgDef {
  std::string_view id;          // field name; the long option is "--" + id with "_" as "-"
  char short_name = 0;          // 'o' for -o, 0 for none
  bool positional = false;      // positionals take their place in order of declaration
  bool required = false;        // a required positional
  std::string_view value_name;  // "CORPUS_DIR"; empty for flags
  ValueType type = ValueType::Path;
  std::optional<std::string_view> default_value;  // as the parser and the help see it
  std::string_view help;

  std::string long_name() const;  // "--out-textgrids"
  // How errors name the argument: "--seed <N>", "<CORPUS_DIR>", "--cpu".
  std::string display() const;
};

struct SubcommandDef {
  std::string_view name;
  std::string_view about;
  std::vector<ArgDef> args;  // in order of declaration (also the help order)
};

// The four subcommands in the order train, align, import, serve.
std::span<const SubcommandDef> subcommands();
const SubcommandDef* find_subcommand(std::string_view name);

// The program name shown in usage and help: the file-name part of argv[0].
std::string program_name(std::string_view argv0);

// Help texts. `long_help` selects the long description of the top-level
// command (`--help` versus `-h`).
std::string top_help(std::string_view program, bool long_help);
std::string subcommand_help(std::string_view program, const SubcommandDef& sub);
std::string help_subcommand_help(std::string_view program);
// "lumra 0.5.1\n".
std::string version_text();
// "Usage: lumra train [OPTIONS] <CORPUS_DIR>"; `sub` null for the top level.
std::string usage_line(std::string_view program, const SubcommandDef* sub);

// Converts one raw value by its argument's type; the error is the reason shown
// after "invalid value '{}' for '{}': " (empty when the error has its own
// layout, see `ValueError`).
struct ValueError {
  std::string message;  // the whole error line after "error: "
};
// Throws ValueError.
MatchValue convert_value(const ArgDef& arg, std::string_view raw);

// What `parse_command_line` decided.
struct ParseOutcome {
  std::optional<CliCommand> command;  // set when the command is to be run
  std::string text;                   // otherwise: what to print
  bool to_stderr = false;             // ... and where
  int exit_code = 0;                  // 0 for help and version, 2 for errors
};

// Parses an argument list (argv[0] is the program). With nothing after the
// program name the help is the result, on standard error with exit code 2.
ParseOutcome parse_command_line(const std::vector<std::string>& argv);

// The text of a parse error: "error: {message}", the usage and the hint.
std::string parse_error_text(std::string_view program, const SubcommandDef* sub, std::string_view message);

}  // namespace lumra::cli
