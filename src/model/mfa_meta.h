// What an MFA acoustic model's "meta.json" says about the bundle: the MFCC
// options, the feature pipeline, graph options, phone-set flags, speaker
// adaptation and descriptive metadata. Every key is optional and a value of an
// unexpected type counts as absent. The one failure once the document has been
// parsed: a number taken as a 32-bit float that is not finite there (1e39,
// 1e400) is the base::Error "{key} is {number}, which is not a finite 32-bit
// float".
//
// Values are taken by JSON type: a number as a 32-bit float (the number as a
// double, rounded); a number as an unsigned 32-bit value (truncated toward zero,
// clamped to 0..4294967295); a non-negative integer (written without sign,
// fraction or exponent) as an unsigned 64-bit value; booleans and strings only
// as themselves. A key is looked up only inside an object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/matrix.h"
#include "kaldi/feat/options.h"
#include "kaldi/hmm/graph_options.h"
#include "kaldi/transform/fmllr_options.h"

namespace lumra::model {

// Deepest nesting of arrays and objects meta.json may have; the value tree is
// copied and written recursively.
inline constexpr std::size_t kMaxMetaJsonDepth = 128;

// Parses the whole of `bytes` as one JSON value followed only by spaces, tabs,
// carriage returns and line feeds. Throws base::Error "{what} at line {} column
// {}" (lines and columns from 1) on a syntax fault or nesting deeper than
// kMaxMetaJsonDepth, and "number overflow parsing '{}'" for a number beyond the
// range of a double.
nlohmann::json parse_meta_json(std::string_view bytes);

// The MFCC options of the "features" object (nullptr or a non-object: all
// defaults): the training configuration's defaults, each replaced by its key.
kaldi::MfccOptions mfcc_options_from_meta(const nlohmann::json* features);

// value[key] as a 32-bit float when `value` is an object holding the key as a
// number, else `fallback`.
float json_f32_or(const nlohmann::json& value, std::string_view key, float fallback);

// The feature pipeline of an imported model.
struct MetaPipeline {
  std::optional<kaldi::DeltaOptions> deltas;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> splice;
  std::optional<base::MatrixF> lda;
};

// Splicing is chosen when "uses_splices" is true, or when `lda` has `model_dim`
// rows and w or w + 1 columns (w = num_ceps * (left + right + 1)); then the
// matrix (when present) is the LDA transform. Otherwise deltas {2, 2} unless
// "uses_deltas" is false, and a present matrix is dropped.
MetaPipeline choose_pipeline(const nlohmann::json& meta, const kaldi::MfccOptions& mfcc,
                             std::optional<base::MatrixF> lda, std::size_t model_dim);

// "uses_speaker_adaptation" of "features" (false by default).
bool meta_uses_speaker_adaptation(const nlohmann::json& meta);

// "dictionaries" / "position_dependent_phones" (false by default).
bool meta_position_dependent(const nlohmann::json& meta);

// "optional_silence_phone" ("sil") and "oov_phone" ("spn").
std::string meta_silence_phone(const nlohmann::json& meta);
std::string meta_oov_phone(const nlohmann::json& meta);

// Transition scale 1.0, self-loop scale 0.1, the given silence phone, the four
// top-level silence numbers and the position-dependence flag.
kaldi::GraphOptions meta_graph_options(const nlohmann::json& meta, std::uint32_t silence_phone);

// The fMLLR options of a speaker-adapted import: Full, 500.0, 40.
inline constexpr kaldi::FmllrOptions kImportedFmllrOptions{kaldi::FmllrUpdateType::Full, 500.0, 40};

// "imported_from" = "montreal-forced-aligner", "mfa_" + each of the string keys
// "version", "architecture", "train_date", "language", "phone_set_type", and
// "mfa_" + each of "num_speakers", "num_utterances", "audio_duration" of the
// object "training" as compact JSON text.
std::map<std::string, std::string> meta_metadata(const nlohmann::json& meta);

}  // namespace lumra::model
