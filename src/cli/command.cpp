/*
 * Defines the arguments of every subcommand, renders the help, usage and error texts from those
 * definitions, and converts each raw argument text into a typed `MatchValue`. `subcommands()`
 * builds the definitions once and keeps them for the whole run, so pointers from `find_subcommand`
 * stay valid. Help layout relies on `option_spec`, `kIndent` and `append_entry` producing entries
 * that end in a blank line; callers trim the last one. `convert_value` reports bad input as a
 * `ValueError` with the full message. Internally, parsers throw a plain reason string that it
 * wraps into "invalid value '…' for '…': reason".
 */
#include "cli/command.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "base/version.h"

namespace lumra::cli {
namespace {

// `train` and `align` share this help text for `--log` and the next one for `--cpu`.
constexpr std::string_view kLogHelp = "Append a plain-text copy of the progress output (every iteration) to this file";
constexpr std::string_view kCpuHelp = "Force CPU scoring even when a GPU is available";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// Positionals are always paths, have no short name, and show `value_name` in angle brackets in
// usage and help.
ArgDef positional(std::string_view id, std::string_view value_name, bool required, std::string_view help,
                  std::optional<std::string_view> default_value = std::nullopt) {
  return ArgDef{id, 0, true, required, value_name, ValueType::Path, default_value, help};
}
// Options are never required. A missing value either comes from `default_value`, which help shows
// as "[default: …]", or leaves the id absent from the matches.
ArgDef option(std::string_view id, std::string_view value_name, ValueType type, std::string_view help,
              std::optional<std::string_view> default_value = std::nullopt, char short_name = 0) {
  return ArgDef{id, short_name, false, false, value_name, type, default_value, help};
}
// Flags take no value and have no default. A given flag converts to true.
ArgDef flag(std::string_view id, std::string_view help) {
  return ArgDef{id, 0, false, false, "", ValueType::Flag, std::nullopt, help};
}

// The corpus options of `train` and `align`, in their order.
void add_corpus_args(std::vector<ArgDef>& args) {
  // The defaults here ("spn", "sil", "parent-dir", "3") match the field defaults of `CorpusArgs`.
  args.push_back(option("dict", "FILE", ValueType::Path,
                        "Pronunciation dictionary (MFA/CMUdict format). Without one, each transcript token is "
                        "treated as a single phone"));
  args.push_back(
      option("oov_phone", "PHONE", ValueType::Text, "Phone used for words missing from the dictionary", "spn"));
  args.push_back(
      option("silence_phone", "PHONE", ValueType::Text, "Optional silence phone inserted between words", "sil"));
  args.push_back(flag("no_position_dependent", "Disable word-position-dependent phones (AH_B / AH_I / AH_E / AH_S)"));
  // The default is the name of the first entry of `kSpeakerModeValues`, "parent-dir".
  args.push_back(option("speakers", "SPEAKERS", ValueType::Speakers, "How to derive a speaker id from each file's path",
                        kSpeakerModeValues[0].name));
  args.push_back(option("speaker_prefix_len", "N", ValueType::Usize,
                        "With `--speakers prefix`, how many leading characters of the file stem name the speaker",
                        "3"));
}

// `top_help` lists the subcommands in the order of this vector: train, align, import, serve.
std::vector<SubcommandDef> build_subcommands() {
  std::vector<SubcommandDef> subs;

  SubcommandDef train{"train", "Train an acoustic model from a corpus of audio + transcripts", {}};
  auto& t = train.args;
  t.push_back(positional("corpus", "CORPUS_DIR", true,
                         "Corpus directory: audio files with matching .txt/.lab transcripts, scanned recursively"));
  // The default "model.lumra" matches `TrainArgs::out`, and 'o' gives the short form `-o`.
  t.push_back(option("out", "MODEL.lumra", ValueType::Path, "Where to write the trained model", "model.lumra", 'o'));
  t.push_back(option("out_textgrids", "DIR", ValueType::Path,
                     "Also write TextGrids of the final training alignments, mirroring the corpus structure"));
  t.push_back(option("work_dir", "DIR", ValueType::Path, "Directory for per-stage intermediate models"));
  add_corpus_args(t);
  t.push_back(flag("no_lda", "Skip the LDA+MLLT stage"));
  t.push_back(flag("no_sat", "Skip the speaker-adaptive (fMLLR) stage"));
  t.push_back(flag("no_tri", "Skip the triphone stage (implies --no-lda --no-sat)"));
  t.push_back(option("sat_rounds", "N", ValueType::Usize, "Number of SAT/fMLLR rounds (MFA's default schedule has 4)"));
  t.push_back(flag("no_pron_probs", "Skip the pronunciation-probability estimation rounds"));
  t.push_back(flag("no_subset", "Train on the full corpus at every stage instead of MFA's per-stage subsets"));
  t.push_back(option("seed", "N", ValueType::U64,
                     "Random seed; training is deterministic given the same seed and corpus", "0"));
  t.push_back(flag("cpu", kCpuHelp));
  t.push_back(option("log", "FILE", ValueType::Path, kLogHelp));
  subs.push_back(std::move(train));

  SubcommandDef align{"align", "Align a corpus with a trained model, write TextGrids", {}};
  auto& a = align.args;
  a.push_back(positional("input", "CORPUS_DIR|AUDIO", true,
                         "Corpus directory, or a single audio file (then --text or a sibling .txt/.lab is used)"));
  a.push_back(positional("model", "MODEL.lumra", true, "Trained model"));
  a.push_back(option("out", "DIR", ValueType::Path, "Output directory for TextGrids, mirroring the input structure",
                     "aligned", 'o'));
  a.push_back(
      option("text", "TEXT", ValueType::Text, "Transcript for single-file mode (overrides a sibling .txt/.lab)"));
  add_corpus_args(a);
  a.push_back(option("beam", "F", ValueType::F32, "Viterbi beam"));
  a.push_back(option("retry_beam", "F", ValueType::F32, "Wider beam used to retry an utterance that failed to align"));
  a.push_back(option("acoustic_scale", "F", ValueType::F32, "Acoustic scale applied to frame log-likelihoods"));
  a.push_back(option("boost_silence", "F", ValueType::F32,
                     "Boost silence pdf weights during alignment (MFA align default 1.0)"));
  a.push_back(option("silence_prob", "P", ValueType::F32,
                     "Global probability of optional silence between words (MFA default 0.5)"));
  a.push_back(option("initial_silence_prob", "P", ValueType::F32,
                     "Probability of silence at the start of an utterance (MFA default 0.5)"));
  a.push_back(
      option("final_silence_correction", "F", ValueType::F32, "Multiplier on ending with silence (MFA default 1.0)"));
  a.push_back(option("final_non_silence_correction", "F", ValueType::F32,
                     "Multiplier on ending without silence (MFA default 1.0)"));
  a.push_back(flag("no_refine",
                   "Keep phone boundaries on the 10 ms frame grid (MFA's output) instead of refining each one to 1 "
                   "ms by rescoring a window around it"));
  a.push_back(flag("ctm", "Also write a CTM file next to the TextGrids"));
  a.push_back(flag("cpu", kCpuHelp));
  a.push_back(option("log", "FILE", ValueType::Path, kLogHelp));
  subs.push_back(std::move(align));

  SubcommandDef import{"import", "Convert a Montreal Forced Aligner acoustic model into a .lumra model", {}};
  import.args.push_back(positional("input", "MFA_MODEL.zip|DIR", true,
                                   "An MFA acoustic model: either the `.zip` or an unpacked model directory"));
  import.args.push_back(
      option("out", "MODEL.lumra", ValueType::Path, "Where to write the converted model", "model.lumra", 'o'));
  subs.push_back(std::move(import));

  SubcommandDef serve{"serve", "Serve a browser viewer for TextGrids + audio", {}};
  auto& s = serve.args;
  s.push_back(positional("dir", "DIR", false, "Directory of audio files and TextGrids, scanned recursively", "."));
  s.push_back(option("port", "PORT", ValueType::U16, "Port to bind (0 picks a free one)", "7878", 'p'));
  s.push_back(
      option("host", "ADDR", ValueType::Ip, "Address to bind; 0.0.0.0 exposes the viewer to the network", "127.0.0.1"));
  s.push_back(flag("open", "Open the viewer in the default browser once the server is listening"));
  s.push_back(option("audio", "DIR", ValueType::Path,
                     "Folder with the audio files when DIR holds only TextGrids (e.g. a training output next to its "
                     "corpus); matched by file name"));
  subs.push_back(std::move(serve));
  return subs;
}

// The option column of a help entry: "  -o, --out <MODEL.lumra>", "      --cpu".
std::string option_spec(const ArgDef& arg) {
  // Without a short name, six spaces stand in for the "  -o, " column, so every long name starts
  // in the same column.
  std::string s = arg.short_name ? fmt::format("  -{}, ", arg.short_name) : std::string(6, ' ');
  s += arg.long_name();
  if (arg.type != ValueType::Flag) s += fmt::format(" <{}>", arg.value_name);
  return s;
}

// Help text sits ten spaces in, below its option column.
constexpr std::string_view kIndent = "          ";

void append_entry(std::string& out, std::string_view spec, std::string_view help) {
  // Each entry ends in a blank line. Callers remove one newline where a heading or the end
  // follows.
  out += spec;
  out += '\n';
  out += kIndent;
  out += help;
  out += "\n\n";
}

// Parses "[+]digits" into an unsigned integer of at most `max`.
template <class U>
U parse_unsigned(std::string_view raw, U max) {
  std::string_view s = raw;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // The empty check looks at `raw`, not at the text left after the '+'. "" reports an empty
  // string, while "+" alone reports an invalid digit.
  if (raw.empty()) throw std::string("cannot parse integer from empty string");
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw std::string("invalid digit found in string");
  U value{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Overflow while converting and a value above `max` give the same message. For a 64-bit
  // `size_t`, "18446744073709551616" overflows.
  if (ec == std::errc::result_out_of_range || ptr != s.data() + s.size() || value > max)
    throw std::string("number too large to fit in target type");
  return value;
}

// This is ASCII case-insensitive equality used for the float words and the speaker-value tips.
// "Single" equals "single"; strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A decimal float literal, or an infinity or not-a-number word; no white space.
float parse_f32(std::string_view raw) {
  std::string_view s = raw;
  bool negative = false;
  // The sign is taken off first, so the word checks and the digit scan see an unsigned text.
  // "-inf" gives negative infinity, and "-0" gives -0.0.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const float sign = negative ? -1.0f : 1.0f;
  if (iequals(s, "inf") || iequals(s, "infinity")) return sign * std::numeric_limits<float>::infinity();
  // NaN ignores the sign: "-nan" gives the same quiet NaN.
  if (iequals(s, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // digits [. digits] or . digits, then an optional exponent.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  // At least one digit is required on either side of the point. "5.", ".5" and "5" pass, while "."
  // and "e3" fail here.
  if (int_digits + frac_digits == 0) throw std::string("invalid float literal");
  bool negative_exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) throw std::string("invalid float literal");
  }
  // Anything left over, such as white space, a second point or a trailing letter, rejects the
  // literal before `from_chars` runs.
  if (i != s.size()) throw std::string("invalid float literal");
  float value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Out of range for float is not an error. The text is re-read as a double: "1e40" fits a double
  // and is above 1, so it becomes infinity, and "1e-50" becomes 0. When even a double overflows,
  // as with "1e400" or "1e-400", the exponent's sign decides.
  if (ec == std::errc::result_out_of_range) {
    // Too large rounds to infinity, too small to zero.
    double d = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    const bool huge = r.ec == std::errc() ? std::fabs(d) > 1.0 : !negative_exponent;
    value = huge ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    throw std::string("invalid float literal");
  }
  // The sign removed at the start is applied only here, so an overflow gives negative infinity for
  // "-1e40".
  return sign * value;
}

// This is the Levenshtein distance, ignoring ASCII case, computed in one row. `diag` keeps the
// previous row's value at j-1 before it is overwritten. For example, "prefx" against "prefix" is
// 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      const bool same =
          std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      // The three terms are deletion, insertion and substitution. The substitution costs nothing
      // when the letters match apart from case.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string ArgDef::long_name() const {
  std::string s = "--";
  // Underscores in the id become hyphens, so "no_position_dependent" becomes
  // "--no-position-dependent".
  for (char c : id) s += c == '_' ? '-' : c;
  return s;
}

// This is the name used in error messages: "<CORPUS_DIR>" for a positional, "--cpu" for a flag,
// "--beam <F>" for an option.
std::string ArgDef::display() const {
  if (positional) return fmt::format("<{}>", value_name);
  if (type == ValueType::Flag) return long_name();
  return fmt::format("{} <{}>", long_name(), value_name);
}

std::span<const SubcommandDef> subcommands() {
  // The definitions are built on the first call only. The function-local static is initialised
  // once, and later calls share the same vector.
  static const std::vector<SubcommandDef> subs = build_subcommands();
  return subs;
}

const SubcommandDef* find_subcommand(std::string_view name) {
  for (const auto& s : subcommands())
    if (s.name == name) return &s;
  return nullptr;
}

std::string program_name(std::string_view argv0) {
  // Only the text after the last '/' is kept. An empty result, such as "" or "dir/", falls back to
  // "lumra".
  const auto slash = argv0.rfind('/');
  std::string name(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
  return name.empty() ? std::string("lumra") : base::text::utf8_lossy(name);
}

std::string version_text() { return fmt::format("lumra {}\n", base::kVersion); }

std::string usage_line(std::string_view program, const SubcommandDef* sub) {
  // Required positionals appear in angle brackets and optional ones in square brackets. For
  // example, "Usage: lumra serve [OPTIONS] [DIR]" and "Usage: lumra align [OPTIONS]
  // <CORPUS_DIR|AUDIO> <MODEL.lumra>".
  if (!sub) return fmt::format("Usage: {} <COMMAND>", program);
  std::string s = fmt::format("Usage: {} {} [OPTIONS]", program, sub->name);
  for (const auto& a : sub->args) {
    if (!a.positional) continue;
    s += a.required ? fmt::format(" <{}>", a.value_name) : fmt::format(" [{}]", a.value_name);
  }
  return s;
}

std::string top_help(std::string_view program, bool long_help) {
  std::string out =
      fmt::format("{}\n\n{}\n\nCommands:\n", long_help ? kLongAbout : kShortAbout, usage_line(program, nullptr));
  // Names are left-aligned in eight columns, so "train" is followed by three spaces before its
  // description.
  for (const auto& s : subcommands()) out += fmt::format("  {:<8}{}\n", s.name, s.about);
  out += fmt::format("  {:<8}{}\n", "help", kHelpCommandAbout);
  out += "\nOptions:\n";
  // The short and long help each point to the other form.
  out +=
      fmt::format("  -h, --help     Print help (see {})\n", long_help ? "a summary with '-h'" : "more with '--help'");
  out += "  -V, --version  Print version\n";
  return out;
}

std::string subcommand_help(std::string_view program, const SubcommandDef& sub) {
  std::string out = fmt::format("{}\n\n{}\n", sub.about, usage_line(program, &sub));
  bool any_positional = false;
  for (const auto& a : sub.args) {
    if (!a.positional) continue;
    if (!any_positional) out += "\nArguments:\n";
    any_positional = true;
    std::string help(a.help);
    if (a.default_value) help += fmt::format(" [default: {}]", *a.default_value);
    append_entry(
        out, fmt::format("  {}", a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name)),
        help);
  }
  // The last positional entry ended in a blank line. Removing one newline leaves a single blank
  // line before "Options:".
  if (any_positional) out.pop_back();  // one blank line before the next heading
  out += "\nOptions:\n";
  for (const auto& a : sub.args) {
    if (a.positional) continue;
    std::string help(a.help);
    if (a.default_value) help += fmt::format(" [default: {}]", *a.default_value);
    if (a.type == ValueType::Speakers) {
      help += "\n\n";
      help += kIndent;
      help += "Possible values:";
      std::size_t width = 0;
      // The column width is the longest value name plus its colon: "parent-dir:" is 11 characters,
      // so "prefix:" and "single:" are padded to 11.
      for (const auto& v : kSpeakerModeValues) width = std::max(width, std::string_view(v.name).size() + 1);
      for (const auto& v : kSpeakerModeValues)
        help += fmt::format("\n{}- {:<{}} {}", kIndent, fmt::format("{}:", v.name), width, v.help);
    }
    append_entry(out, option_spec(a), help);
  }
  append_entry(out, "  -h, --help", "Print help");
  append_entry(out, "  -V, --version", "Print version");
  // The final entry's trailing blank line is cut to a single newline.
  out.pop_back();
  return out;
}

std::string help_subcommand_help(std::string_view program) {
  return fmt::format(
      "{}\n\nUsage: {} help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n",
      kHelpCommandAbout, program);
}

// The usage line is the subcommand's when `sub` is given, else the top-level one.
std::string parse_error_text(std::string_view program, const SubcommandDef* sub, std::string_view message) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(program, sub));
}

MatchValue convert_value(const ArgDef& arg, std::string_view raw) {
  // Wraps a reason into the common message. The raw text goes through `utf8_lossy`, so invalid
  // bytes cannot break the message.
  const auto invalid = [&](std::string_view reason) {
    return ValueError{
        fmt::format("invalid value '{}' for '{}': {}", base::text::utf8_lossy(raw), arg.display(), reason)};
  };
  try {
    switch (arg.type) {
      case ValueType::Path:
        // An empty path is refused with its own message instead of an "invalid value" one.
        if (raw.empty())
          throw ValueError{fmt::format("a value is required for '{}' but none was supplied", arg.display())};
        return std::filesystem::path(std::string(raw));
      case ValueType::Text:
        if (!base::text::is_valid_utf8(raw)) throw ValueError{"invalid UTF-8 was detected"};
        return std::string(raw);
      case ValueType::F32:
        return parse_f32(raw);
      case ValueType::Usize:
        return UsizeValue{parse_unsigned<std::size_t>(raw, std::numeric_limits<std::size_t>::max())};
      case ValueType::U64:
        return U64Value{parse_unsigned<std::uint64_t>(raw, std::numeric_limits<std::uint64_t>::max())};
      // The text is read as a signed 64-bit integer so that a negative or too-large port reports
      // its value. "70000" gives "70000 is not in 0..=65535", and "-1" gives "-1 is not in
      // 0..=65535".
      case ValueType::U16: {
        // A signed 64-bit integer, then the range.
        std::string_view s = raw;
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        long long v = 0;
        const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // This check comes after `from_chars` but before its result is used, so the empty string
        // gets its own message.
        if (raw.empty()) throw std::string("cannot parse integer from empty string");
        // Overflow of the 64-bit read is told apart by sign. "99999999999999999999" is too large,
        // and its negative form is too small.
        if (ec == std::errc::result_out_of_range && ptr == s.data() + s.size())
          throw std::string(s.front() == '-' ? "number too small to fit in target type"
                                             : "number too large to fit in target type");
        if (ec != std::errc() || ptr != s.data() + s.size()) throw std::string("invalid digit found in string");
        if (v < 0 || v > 65535) throw fmt::format("{} is not in 0..=65535", v);
        return static_cast<std::uint16_t>(v);
      }
      case ValueType::Ip:
        // Only literals are accepted: "localhost" gives "invalid IP address syntax".
        if (auto ip = IpAddress::parse(raw)) return *ip;
        throw std::string("invalid IP address syntax");
      case ValueType::Speakers: {
        // Values must match exactly, including case. "Single" fails here but gets a tip below.
        for (const auto& v : kSpeakerModeValues)
          if (raw == v.name) return v.value;
        std::string message = fmt::format(
            "invalid value '{}' for '{}'\n  [possible values: ", base::text::utf8_lossy(raw), arg.display());
        for (std::size_t i = 0; i < kSpeakerModeValues.size(); ++i)
          message += fmt::format("{}{}", i ? ", " : "", kSpeakerModeValues[i].name);
        message += "]";
        // The closest name, when one is close: same letters in another case, a
        // prefix, or at most two edits away.
        for (const auto& v : kSpeakerModeValues) {
          const std::string_view name = v.name;
          // Candidates are checked in table order, and only the first match is offered. "p" is a
          // prefix of both "parent-dir" and "prefix", so the tip names "parent-dir". An empty
          // value never gets a tip.
          if (!raw.empty() && (iequals(raw, name) || name.starts_with(raw) || edit_distance(raw, name) <= 2)) {
            message += fmt::format("\n\n  tip: a similar value exists: '{}'", name);
            break;
          }
        }
        // This message is complete as built and is thrown as `ValueError`, which the `catch` of
        // plain strings below does not wrap.
        throw ValueError{message};
      }
      case ValueType::Flag:
        // A flag's raw text is ignored: being present means true.
        return true;
    }
  } catch (const std::string& reason) {
    throw invalid(reason);
  }
  // This is reached only for a `type` value that none of the cases handles.
  throw invalid("unknown value type");
}

}  // namespace lumra::cli
