// Reading a training configuration from TOML or JSON text.
//
// `TrainConfig::from_toml` and `TrainConfig::from_json` (declared with the
// record) parse the text with toml++ or nlohmann's SAX parser into one neutral
// value tree (config/value.h) and map that tree onto the records with one
// mapper, so both forms give the same messages for the same problems:
//
//   "missing field `{}`"               a declared key is absent (the first in declared
//                                      order; `chunk_frames` alone may be left out)
//   "duplicate field `{}`"             a declared key given twice in one JSON object
//   "invalid length {}, expected {}"   an array form with too few values
//   "invalid type: {}, expected {}"    a value of the wrong kind
//   "invalid value: {}, expected {}"   a number of the right kind outside the type's
//                                      range, or outside the bounds below
//   "unknown variant `{}`, expected {}", "wanted string or table",
//   "wanted exactly 1 element, found 0 elements",
//   "wanted exactly 1 element, more than 1 element",
//   "integer number overflowed", "floating-point number overflowed", "trailing characters"
//
// A record is a table/object with its keys in any order (undeclared keys are
// skipped whatever their value) or an array of its values in declared order.
// Reading stops at the first problem in text order; no partial record escapes.
//
// Errors are thrown as base::Error whose root is a `ConfigTextError`. JSON
// messages end in " at line {} column {}" (the place where the problem was
// noticed: just after a scalar or key, at a bracket for a container); TOML
// messages are rendered with the line, the column and the source line first.
//
// Bounds. Every number is checked when read, so that no later stage meets a
// value it cannot use: a value outside its key's range fails with "invalid
// value: integer `{}`, expected at most {} for `{key}`" (or "at least {}"), a
// float with "invalid value: floating point `{}`, expected at least {} for
// `{key}`" ("more than {}", "at most {}"), and a NaN or infinite float with
// "invalid value: floating point `NaN`, expected a finite number for `{key}`",
// each at the value. The named limits below size allocations or loops later on;
// the other ranges are written with the record descriptions (read.cpp). Checks
// that tie several keys together (`num_ceps` against `num_mel_bins`, the mel
// range against the Nyquist frequency) stay with the code that uses them.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "model/model_file/bundle.h"

namespace lumra::train {

// `num_iterations` of every section and of Sat schedule entries.
inline constexpr std::uint64_t kMaxConfigIterations = 10000;
// `max_gaussians` and `initial_gaussians` of every section and entry (the
// default schedule ends at 150000).
inline constexpr std::uint64_t kMaxConfigGaussians = 10'000'000;
// `num_leaves` of every section and entry (the default schedule ends at 7000).
inline constexpr std::uint64_t kMaxConfigLeaves = 1'000'000;
// `num_sil_states`, `num_nonsil_states` (defaults 5 and 3). The silence HMM has
// about n² transitions, copied into every optional silence of every graph.
inline constexpr std::uint64_t kMaxConfigHmmStates = 100;
// `deltas.order` and `deltas.window`: what the delta code accepts.
inline constexpr std::uint64_t kMaxConfigDeltaOrder = model::kMaxDeltaOrder;
inline constexpr std::uint64_t kMaxConfigDeltaWindow = model::kMaxDeltaWindow;
// `lda.splice_left`, `lda.splice_right`: frames of context on either side.
inline constexpr std::uint64_t kMaxConfigSplice = model::kMaxContext;
// `mfcc.num_ceps`, `lda.lda_dimension`, and the widths the feature pipeline
// derives from them: num_ceps × (order + 1) with deltas and
// num_ceps × (splice_left + 1 + splice_right) before the LDA transform (the
// LDA and MLLT statistics are square in that width).
inline constexpr std::uint64_t kMaxConfigFeatureDim = model::kMaxFeatureDim;
// `sat.fmllr.num_iters`.
inline constexpr std::uint64_t kMaxConfigFmllrIters = model::kMaxFmllrIters;
// `batch_utts`: utterances per aligner batch.
inline constexpr std::uint64_t kMaxConfigBatchUtts = 1'000'000;
// `mfcc.sample_rate` in Hz, and the frequencies of the mel and VTLN ranges (the
// upper ones may count back from the Nyquist frequency, so they may be negative).
inline constexpr std::uint64_t kMaxConfigSampleRate = 1'000'000;
inline constexpr double kMaxConfigHz = 1'000'000;
// `mfcc.frame_length_ms`, `mfcc.frame_shift_ms`: one second.
inline constexpr double kMaxConfigFrameMs = 1000;
// `mfcc.num_mel_bins` (at least 3).
inline constexpr std::uint64_t kMaxConfigMelBins = 4096;
// Graph and alignment scales and factors, beams in cost units, and the mix-up
// exponent `power`.
inline constexpr double kMaxConfigScale = 1000;
inline constexpr double kMaxConfigBeam = 100000;
inline constexpr double kMaxConfigPower = 10;
// Occupancy counts and objective thresholds (`min_count`, `tree_thresh`, ...).
inline constexpr double kMaxConfigCount = 1e15;

// A reading error with its place in the text.
class ConfigTextError : public std::exception {
 public:
  ConfigTextError(std::string message, std::uint32_t line, std::uint32_t column, std::string rendered)
      : message_(std::move(message)), line_(line), column_(column), rendered_(std::move(rendered)) {}

  // The message alone, e.g. "missing field `seed`".
  const std::string& message() const noexcept { return message_; }
  // 1-based line and column (JSON: bytes into the line; TOML: characters). Both
  // 0 when the problem has no place in the text (a key missing from the root
  // table of a TOML document, a limit spanning several keys).
  std::uint32_t line() const noexcept { return line_; }
  std::uint32_t column() const noexcept { return column_; }
  // The message with its position, as the reader renders it.
  const char* what() const noexcept override { return rendered_.c_str(); }

 private:
  std::string message_;
  std::uint32_t line_;
  std::uint32_t column_;
  std::string rendered_;
};

}  // namespace lumra::train
