/*
 * Reads a successful parse back into the typed record of each subcommand, and parses and prints IP
 * address literals. Each reader pulls values out of `Matches` by id through `take`, which erases
 * the entry it returns, so an id is consumed once. `required` turns a missing id into a
 * user-facing error, while a plain `take` leaves the field empty. The subcommand readers hand the
 * same `Matches` to `corpus_args_from_matches`, which consumes the shared corpus ids. `IpAddress`
 * goes through the POSIX `inet_pton` and `inet_ntop` pair.
 */
#include "cli/args.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <utility>

#include "base/error.h"

namespace lumra::cli {
namespace {

// Names each alternative of `MatchValue` for the fatal mismatch message in `take`. Every
// alternative has a branch, so the function returns on each of them.
template <class T>
constexpr const char* type_name() {
  if constexpr (std::is_same_v<T, std::filesystem::path>) return "path";
  if constexpr (std::is_same_v<T, std::string>) return "text";
  if constexpr (std::is_same_v<T, float>) return "f32";
  if constexpr (std::is_same_v<T, UsizeValue>) return "usize";
  if constexpr (std::is_same_v<T, U64Value>) return "u64";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, IpAddress>) return "IpAddr";
  if constexpr (std::is_same_v<T, SpeakerModeArg>) return "SpeakerModeArg";
  if constexpr (std::is_same_v<T, bool>) return "bool";
}

// Takes the value of `id` out of the matches: nullopt when absent. A value of
// another type is a programming error of definition and reading.
template <class T>
std::optional<T> take(Matches& m, std::string_view id) {
  // Looking up by `std::string_view` works because the map uses the transparent `std::less<>`.
  auto it = m.values.find(id);
  if (it == m.values.end()) return std::nullopt;
  MatchValue value = std::move(it->second);
  // The entry is erased before its type is checked, so a second `take` of the same id returns
  // nullopt.
  m.values.erase(it);
  if (T* v = std::get_if<T>(&value)) return std::move(*v);
  // The stored alternative's name is found by visiting the variant, because the requested type `T`
  // did not match it.
  const char* stored = std::visit([](const auto& v) { return type_name<std::decay_t<decltype(v)>>(); }, value);
  base::fatal("Mismatch between definition and access of `{}`. Could not downcast to {}, need to downcast to {}", id,
              type_name<T>(), stored);
}

template <class T>
T required(Matches& m, std::string_view id) {
  // Ids with a default, flags and required positionals land here. The parse is expected to always
  // supply them, so absence becomes a user error naming the id.
  if (auto v = take<T>(m, id)) return *std::move(v);
  throw base::make_error("the following required argument was not provided: {}", id);
}

// A `--sat-rounds`-style count arrives as `UsizeValue`, so that it stays distinct from `U64Value`,
// and is unwrapped to a plain `size_t`.
std::optional<std::size_t> optional_usize(Matches& m, std::string_view id) {
  if (auto v = take<UsizeValue>(m, id)) return v->value;
  return std::nullopt;
}

// The ids are read in the order of the `TrainArgs` fields. `seed` is required because its
// definition carries the default "0".
TrainArgs train_from(Matches& m) {
  TrainArgs a;
  a.corpus = required<std::filesystem::path>(m, "corpus");
  a.out = required<std::filesystem::path>(m, "out");
  a.out_textgrids = take<std::filesystem::path>(m, "out_textgrids");
  a.work_dir = take<std::filesystem::path>(m, "work_dir");
  a.corpus_args = corpus_args_from_matches(m);
  a.no_lda = required<bool>(m, "no_lda");
  a.no_sat = required<bool>(m, "no_sat");
  a.no_tri = required<bool>(m, "no_tri");
  a.sat_rounds = optional_usize(m, "sat_rounds");
  a.no_pron_probs = required<bool>(m, "no_pron_probs");
  a.no_subset = required<bool>(m, "no_subset");
  a.seed = required<U64Value>(m, "seed").value;
  a.cpu = required<bool>(m, "cpu");
  a.log = take<std::filesystem::path>(m, "log");
  return a;
}

// `text` and the eight tuning floats use `take`: they have no default, so absent means the user
// did not set them and the aligner chooses its own values.
AlignArgs align_from(Matches& m) {
  AlignArgs a;
  a.input = required<std::filesystem::path>(m, "input");
  a.model = required<std::filesystem::path>(m, "model");
  a.out = required<std::filesystem::path>(m, "out");
  a.text = take<std::string>(m, "text");
  a.corpus_args = corpus_args_from_matches(m);
  a.beam = take<float>(m, "beam");
  a.retry_beam = take<float>(m, "retry_beam");
  a.acoustic_scale = take<float>(m, "acoustic_scale");
  a.boost_silence = take<float>(m, "boost_silence");
  a.silence_prob = take<float>(m, "silence_prob");
  a.initial_silence_prob = take<float>(m, "initial_silence_prob");
  a.final_silence_correction = take<float>(m, "final_silence_correction");
  a.final_non_silence_correction = take<float>(m, "final_non_silence_correction");
  a.no_refine = required<bool>(m, "no_refine");
  a.ctm = required<bool>(m, "ctm");
  a.cpu = required<bool>(m, "cpu");
  a.log = take<std::filesystem::path>(m, "log");
  return a;
}

ImportArgs import_from(Matches& m) {
  ImportArgs a;
  a.input = required<std::filesystem::path>(m, "input");
  a.out = required<std::filesystem::path>(m, "out");
  return a;
}

ServeArgs serve_from(Matches& m) {
  ServeArgs a;
  a.dir = required<std::filesystem::path>(m, "dir");
  a.port = required<std::uint16_t>(m, "port");
  a.host = required<IpAddress>(m, "host");
  a.open = required<bool>(m, "open");
  a.audio = take<std::filesystem::path>(m, "audio");
  return a;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // The copy is needed because `inet_pton` takes a C string.
  const std::string s(text);  // NUL-terminated for inet_pton
  if (s.find('\0') != std::string::npos) return std::nullopt;
  IpAddress a;
  // IPv4 is tried first. For "::1" this attempt fails and the IPv6 attempt below succeeds.
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  // `v6` is set before the second attempt so that the returned value records which family filled
  // `bytes`.
  a.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  // The buffer fits the longest IPv6 text and starts zeroed, so the returned string ends at the
  // first NUL that `inet_ntop` writes.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

io::ScanOptions CorpusArgs::to_options() const {
  io::ScanOptions o;
  o.dict = dict;
  o.oov_phone = oov_phone;
  o.silence_phone = silence_phone;
  // This is only the user's choice. `align` also requires the model to be position-dependent and
  // overrides this value.
  o.position_dependent = !no_position_dependent;
  switch (speakers) {
    case SpeakerModeArg::ParentDir:
      o.speaker_mode = io::SpeakerMode::parent_dir();
      break;
    case SpeakerModeArg::Prefix:
      // Only the prefix mode takes `speaker_prefix_len`, so the length is ignored under
      // `parent-dir` and `single`.
      o.speaker_mode = io::SpeakerMode::prefix(speaker_prefix_len);
      break;
    case SpeakerModeArg::Single:
      o.speaker_mode = io::SpeakerMode::single();
      break;
  }
  return o;
}

CorpusArgs corpus_args_from_matches(Matches& m) {
  CorpusArgs a;
  a.dict = take<std::filesystem::path>(m, "dict");
  // `oov_phone`, `silence_phone`, `speakers` and `speaker_prefix_len` all have defaults in their
  // definitions, so they are read with `required`.
  a.oov_phone = required<std::string>(m, "oov_phone");
  a.silence_phone = required<std::string>(m, "silence_phone");
  a.no_position_dependent = required<bool>(m, "no_position_dependent");
  a.speakers = required<SpeakerModeArg>(m, "speakers");
  a.speaker_prefix_len = required<UsizeValue>(m, "speaker_prefix_len").value;
  return a;
}

// `Matches` is taken by value: the readers erase entries as they go, and the caller's copy stays
// untouched.
CliCommand command_from_matches(Matches m) {
  if (!m.subcommand) throw base::Error("a subcommand is required but one was not provided");
  const std::string& name = *m.subcommand;
  // Dispatch goes by name, not by position, so the order of the definitions does not need to match
  // the order of `CliCommand`.
  if (name == "train") return train_from(m);
  if (name == "align") return align_from(m);
  if (name == "import") return import_from(m);
  if (name == "serve") return serve_from(m);
  throw base::make_error("the subcommand '{}' wasn't recognized", name);
}

}  // namespace lumra::cli
