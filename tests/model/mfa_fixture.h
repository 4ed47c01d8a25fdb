// MFA acoustic models made from bundles built in memory, for the import tests:
// the members ("meta.json", "phones.txt", "tree", "final.mdl" and, when the
// bundle has them, "final.alimdl" and "lda.mat") written with the test-only
// Kaldi writer, stored as a ZIP archive (libzip) or an unpacked directory, and
// the bundle an import of them must give back.
#pragma once

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/kaldi_io/kaldi_writer.h"
#include "model/mfa_meta.h"
#include "model/model_file/bundle.h"
#include "model/model_file/model_file_fixture.h"
#include "support/files.h"

namespace lumra::test {

using namespace lumra::kaldi;
using model::kImportedFmllrOptions;
using model::kOriginMfaImport;

using Members = std::vector<std::pair<std::string, std::string>>;

// A sample bundle as an MFA model would have it: the position-dependence of the
// graph follows the bundle's, and the transition probabilities differ from the
// topology's so that carrying them over shows.
inline ModelBundle mfa_sample(const SampleOptions& o) {
  ModelBundle b = make_sample_bundle(o);
  b.graph.position_dependent = b.position_dependent;
  TransitionModel& tm = b.transition_model;
  for (std::uint32_t id = 1; id <= tm.num_transition_ids(); ++id)
    tm.set_transition_log_prob(id, tm.log_probs()[id] - 0.001f * static_cast<float>(id % 7));
  tm.compute_non_self_loop_log_probs();
  return b;
}

inline nlohmann::json meta_for(const ModelBundle& b) {
  const MfccOptions& m = b.mfcc;
  nlohmann::json features = {
      {"sample_frequency", m.sample_rate},    {"frame_length", m.frame_length_ms},
      {"frame_shift", m.frame_shift_ms},      {"dither", m.dither},
      {"preemphasis_coefficient", m.preemph}, {"snip_edges", m.snip_edges},
      {"num_mel_bins", m.num_mel_bins},       {"low_frequency", m.low_freq},
      {"high_frequency", m.high_freq},        {"num_coefficients", m.num_ceps},
      {"use_energy", m.use_energy},           {"energy_floor", m.energy_floor},
      {"cepstral_lifter", m.cepstral_lifter}, {"uses_deltas", b.deltas.has_value()},
      {"uses_splices", b.splice.has_value()}, {"uses_speaker_adaptation", b.alignment_model.has_value()},
  };
  if (b.splice) {
    features["splice_left_context"] = b.splice->first;
    features["splice_right_context"] = b.splice->second;
  }
  nlohmann::json meta = {
      {"version", "3.1.0"},
      {"language", "english"},
      {"architecture", 7},  // not a string: ignored
      {"optional_silence_phone", b.phones.symbol(b.graph.silence_phone)},
      {"oov_phone", b.phones.symbol(b.silence_phones.back())},
      {"silence_probability", b.graph.silence_prob},
      {"initial_silence_probability", b.graph.initial_silence_prob},
      {"final_silence_correction", b.graph.final_silence_correction},
      {"final_non_silence_correction", b.graph.final_non_silence_correction},
      {"dictionaries", {{"position_dependent_phones", b.position_dependent}}},
      {"features", features},
      {"training", {{"num_speakers", 12}, {"audio_duration", 3600.5}, {"other", 1}}},
  };
  return meta;
}

inline std::string phones_txt(const base::SymbolTable& phones) {
  std::string out;
  for (std::size_t i = 0; i < phones.size(); ++i) out += phones.symbols()[i] + " " + std::to_string(i) + "\n";
  return out;
}

struct MfaWriteOptions {
  KaldiWriteOptions kaldi;
  // The order of final.mdl's tuples (indices into the model's own order).
  std::vector<std::size_t> tuple_order;
};

inline Members mfa_members(const ModelBundle& b, const MfaWriteOptions& o = {}) {
  Members m = {
      {"meta.json", meta_for(b).dump(2)},
      {"phones.txt", phones_txt(b.phones)},
      {"tree", tree_member(b.context_dependency, o.kaldi)},
      {"final.mdl", mdl_member(b.transition_model, b.am, o.kaldi, o.tuple_order)},
  };
  if (b.alignment_model)
    m.emplace_back("final.alimdl", mdl_member(b.transition_model, *b.alignment_model, o.kaldi, o.tuple_order));
  if (b.lda) m.emplace_back("lda.mat", matrix_member(*b.lda, o.kaldi));
  return m;
}

inline std::string& member(Members& m, const std::string& name) {
  for (auto& [n, bytes] : m)
    if (n == name) return bytes;
  throw std::runtime_error("no member " + name);
}

inline void erase_member(Members& m, const std::string& name) {
  std::erase_if(m, [&](const auto& p) { return p.first == name; });
}

// The bundle an import of mfa_members(b) gives back.
inline ModelBundle expected_import(const ModelBundle& b) {
  ModelBundle e = b;
  e.origin = kOriginMfaImport;
  e.pron_probs.reset();
  e.fmllr = b.alignment_model ? std::optional(kImportedFmllrOptions) : std::nullopt;
  e.graph.transition_scale = 1.0f;
  e.graph.self_loop_scale = 0.1f;
  e.metadata = {{"imported_from", "montreal-forced-aligner"},
                {"mfa_audio_duration", "3600.5"},
                {"mfa_language", "english"},
                {"mfa_num_speakers", "12"},
                {"mfa_version", "3.1.0"}};
  return e;
}

// An archive of `members` (in that order), each under `prefix`, compressed
// with `method` at `level` (0 = libzip's default).
inline void write_zip(const std::filesystem::path& path, const Members& members, const std::string& prefix = "",
                      std::int32_t method = ZIP_CM_DEFLATE, std::uint32_t level = 0) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& [name, bytes] : members) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    const zip_int64_t idx = zip_file_add(z, (prefix + name).c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), method, level);
  }
  if (zip_close(z) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(z));
}

inline void write_dir(const std::filesystem::path& dir, const Members& members) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : members) std::ofstream(dir / name, std::ios::binary) << bytes;
}

inline void write_whole(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace lumra::test
