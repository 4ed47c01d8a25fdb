// The parsed `lumra` command line: one record per subcommand, the corpus
// options shared by `train` and `align`, and the rule by which the records are
// read back from a successful parse (`Matches`).
//
// Paths are operating-system strings (raw bytes on Linux) and are not checked
// for existence here; texts are valid UTF-8; optional fields are absent when the
// option was not given, fields with a default are always present.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "io/corpus.h"

namespace lumra::cli {

// The values of `--speakers`, in this order.
enum class SpeakerModeArg : std::uint8_t { ParentDir = 0, Prefix = 1, Single = 2 };

struct SpeakerModeValue {
  SpeakerModeArg value;
  const char* name;  // the command-line value
  const char* help;
};
inline constexpr std::array<SpeakerModeValue, 3> kSpeakerModeValues{{
    {SpeakerModeArg::ParentDir, "parent-dir", "Each file's parent directory is its speaker"},
    {SpeakerModeArg::Prefix, "prefix", "The first `--speaker-prefix-len` characters of the file stem"},
    {SpeakerModeArg::Single, "single", "The whole corpus is one speaker"},
}};

// An IP address literal (`serve --host`); no host names.
struct IpAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // the first 4 for IPv4, network order
  // Parses an IPv4 or IPv6 literal; nullopt for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  // The usual text form ("127.0.0.1", "::1").
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

struct CorpusArgs {
  std::optional<std::filesystem::path> dict;
  std::string oov_phone = "spn";
  std::string silence_phone = "sil";
  bool no_position_dependent = false;
  SpeakerModeArg speakers = SpeakerModeArg::ParentDir;
  std::size_t speaker_prefix_len = 3;

  // The corpus scanner's options; the prefix length is carried only by the
  // prefix mode. The record is not changed.
  io::ScanOptions to_options() const;
  bool operator==(const CorpusArgs&) const = default;
};

struct TrainArgs {
  std::filesystem::path corpus;
  std::filesystem::path out = "model.lumra";
  std::optional<std::filesystem::path> out_textgrids;
  std::optional<std::filesystem::path> work_dir;
  CorpusArgs corpus_args;
  bool no_lda = false;
  bool no_sat = false;
  bool no_tri = false;
  std::optional<std::size_t> sat_rounds;
  bool no_pron_probs = false;
  bool no_subset = false;
  std::uint64_t seed = 0;
  bool cpu = false;
  std::optional<std::filesystem::path> log;
  bool operator==(const TrainArgs&) const = default;
};

struct AlignArgs {
  std::filesystem::path input;
  std::filesystem::path model;
  std::filesystem::path out = "aligned";
  std::optional<std::string> text;
  CorpusArgs corpus_args;
  std::optional<float> beam;
  std::optional<float> retry_beam;
  std::optional<float> acoustic_scale;
  std::optional<float> boost_silence;
  std::optional<float> silence_prob;
  std::optional<float> initial_silence_prob;
  std::optional<float> final_silence_correction;
  std::optional<float> final_non_silence_correction;
  bool no_refine = false;
  bool ctm = false;
  bool cpu = false;
  std::optional<std::filesystem::path> log;
  bool operator==(const AlignArgs&) const = default;
};

struct ImportArgs {
  std::filesystem::path input;
  std::filesystem::path out = "model.lumra";
  bool operator==(const ImportArgs&) const = default;
};

struct ServeArgs {
  std::filesystem::path dir = ".";
  std::uint16_t port = 7878;
  IpAddress host = *IpAddress::parse("127.0.0.1");
  bool open = false;
  std::optional<std::filesystem::path> audio;
  bool operator==(const ServeArgs&) const = default;
};

// The chosen subcommand with its record, in the order train, align, import, serve.
using CliCommand = std::variant<TrainArgs, AlignArgs, ImportArgs, ServeArgs>;

// Unsigned integers of the two widths the options use (distinct types, so a
// value keeps the type its definition gave it).
struct UsizeValue {
  std::size_t value;
};
struct U64Value {
  std::uint64_t value;
};

// One parsed value, typed by its argument's definition.
using MatchValue = std::variant<std::filesystem::path, std::string, float, UsizeValue, U64Value, std::uint16_t,
                                IpAddress, SpeakerModeArg, bool>;

// A successful parse: the subcommand's name and its values by argument id
// (flags are present as true when given). Absent ids were not given and have no
// default.
struct Matches {
  std::optional<std::string> subcommand;
  std::map<std::string, MatchValue, std::less<>> values;
};

// Reads the parse back into the subcommand's record. Each field is taken out of
// `values` by id in declaration order: a field with a default, a flag or a
// required positional must be present ("the following required argument was
// not provided: {id}"); optional fields are absent when missing. A value stored
// with another type than the field's is a programming error (fatal). Other
// failures: "a subcommand is required but one was not provided", "the
// subcommand '{}' wasn't recognized". Throws base::Error.
CliCommand command_from_matches(Matches matches);
CorpusArgs corpus_args_from_matches(Matches& matches);

}  // namespace lumra::cli
