/*
 * Checks the readers that turn meta.json into import settings. These are parse_meta_json with its
 * position-aware errors and nesting bound, the MFCC options from the "features" object, the choice
 * among deltas, splicing and LDA, and the lookups for adaptation, position-dependent phones,
 * silence and OOV phones, graph options and metadata. A key that is missing or of another JSON
 * type falls back to a default. A document that is not an object reads like "{}".
 */
#include "model/mfa_meta.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace lumra::test {
namespace {

using namespace lumra::kaldi;
using namespace lumra::model;

using nlohmann::json;

MfccOptions mfcc_of(const std::string& meta_text) {
  const json meta = parse_meta_json(meta_text);
  // A null pointer is passed unless meta is an object holding "features"; with null,
  // mfcc_options_from_meta yields the defaults.
  return mfcc_options_from_meta(meta.is_object() && meta.contains("features") ? &meta["features"] : nullptr);
}

TEST(MfaMeta, EmptyObjectGivesTheDefaults) {
  const json meta = parse_meta_json("{}");
  EXPECT_EQ(mfcc_options_from_meta(nullptr), MfccOptions{});
  const MetaPipeline p = choose_pipeline(meta, MfccOptions{}, std::nullopt, 39);
  EXPECT_EQ(p.deltas, (DeltaOptions{2, 2}));
  EXPECT_FALSE(p.splice.has_value());
  EXPECT_FALSE(meta_uses_speaker_adaptation(meta));
  EXPECT_FALSE(meta_position_dependent(meta));
  EXPECT_EQ(meta_silence_phone(meta), "sil");
  EXPECT_EQ(meta_oov_phone(meta), "spn");
  // The default graph options are pinned field by field, with 1 passed as the silence phone id.
  EXPECT_EQ(meta_graph_options(meta, 1), (GraphOptions{1.0f, 0.1f, 1, 0.5f, 0.5f, 1.0f, 1.0f, false}));
  // An empty document still gets the one fixed metadata entry.
  EXPECT_EQ(meta_metadata(meta), (std::map<std::string, std::string>{{"imported_from", "montreal-forced-aligner"}}));
  // Not an object, or "features" not an object: the same as no keys.
  for (const char* text : {"[1, 2]", "{\"features\": \"mfcc\"}", "null"}) {
    EXPECT_EQ(mfcc_of(text), MfccOptions{}) << text;
    EXPECT_EQ(choose_pipeline(parse_meta_json(text), MfccOptions{}, std::nullopt, 39).deltas, (DeltaOptions{2, 2}));
  }
}

TEST(MfaMeta, ValuesByType) {
  // sample_frequency is truncated: 16000.7 becomes 16000, -5 clamps to 0, and 1e12 saturates at
  // 4294967295.
  EXPECT_EQ(mfcc_of(R"({"features": {"sample_frequency": 16000.7}})").sample_rate, 16000u);
  EXPECT_EQ(mfcc_of(R"({"features": {"sample_frequency": -5}})").sample_rate, 0u);
  EXPECT_EQ(mfcc_of(R"({"features": {"sample_frequency": 1e12}})").sample_rate, 4294967295u);
  EXPECT_EQ(mfcc_of(R"({"features": {"frame_shift": 10}})").frame_shift_ms, 10.0f);
  EXPECT_EQ(mfcc_of(R"({"features": {"preemphasis_coefficient": 0.1}})").preemph, 0.1f);
  // The string "true" is not a boolean, so snip_edges stays false.
  EXPECT_EQ(mfcc_of(R"({"features": {"snip_edges": "true"}})").snip_edges, false);
  EXPECT_EQ(mfcc_of(R"({"features": {"snip_edges": true, "use_energy": true}})").use_energy, true);
  EXPECT_EQ(mfcc_of(R"({"features": {"num_coefficients": 20, "num_mel_bins": 40}})").num_ceps, 20u);
  const MfccOptions all = mfcc_of(R"({"features": {"dither": 1, "low_frequency": 60, "high_frequency": -400,
      "energy_floor": 2, "cepstral_lifter": 0, "frame_length": 20}})");
  EXPECT_EQ(all.dither, 1.0f);
  EXPECT_EQ(all.low_freq, 60.0f);
  // A negative high_frequency is kept as given, not clamped.
  EXPECT_EQ(all.high_freq, -400.0f);
  EXPECT_EQ(all.energy_floor, 2.0f);
  EXPECT_EQ(all.cepstral_lifter, 0.0f);
  EXPECT_EQ(all.frame_length_ms, 20.0f);
  // The fields meta.json does not describe keep their fixed values.
  EXPECT_EQ(all.window, WindowType::Povey);
  EXPECT_TRUE(all.remove_dc_offset);
  EXPECT_EQ(all.vtln_high, -500.0f);

  const json deltas0 = parse_meta_json(R"({"features": {"uses_deltas": 0}})");
  // The integer 0 is not read as false for uses_deltas, so deltas are still chosen.
  EXPECT_TRUE(choose_pipeline(deltas0, MfccOptions{}, std::nullopt, 39).deltas.has_value());
  EXPECT_EQ(json_f32_or(parse_meta_json(R"({"silence_probability": 0.25})"), "silence_probability", 0.5f), 0.25f);
  // json_f32_or takes numbers only. A numeric string, or a document that is not an object, gives
  // the fallback.
  EXPECT_EQ(json_f32_or(parse_meta_json(R"({"silence_probability": "0.25"})"), "silence_probability", 0.5f), 0.5f);
  EXPECT_EQ(json_f32_or(parse_meta_json("[0.25]"), "silence_probability", 0.5f), 0.5f);
  // The adaptation switch is read inside "features" only.
  EXPECT_FALSE(meta_uses_speaker_adaptation(parse_meta_json(R"({"uses_speaker_adaptation": true})")));
  EXPECT_TRUE(meta_uses_speaker_adaptation(parse_meta_json(R"({"features": {"uses_speaker_adaptation": true}})")));
  EXPECT_TRUE(meta_position_dependent(parse_meta_json(R"({"dictionaries": {"position_dependent_phones": true}})")));
}

TEST(MfaMeta, PipelineChoice) {
  MfccOptions mfcc;  // 13 coefficients
  // choose hands over a matrix of the given shape, and 40 as the last argument.
  auto choose = [&](const std::string& text, std::optional<std::pair<std::size_t, std::size_t>> shape) {
    std::optional<base::MatrixF> lda;
    if (shape) lda.emplace(shape->first, shape->second);
    return choose_pipeline(parse_meta_json(text), mfcc, std::move(lda), 40);
  };
  using Shape = std::pair<std::size_t, std::size_t>;
  // With 13 cepstra and the default context of 3 on each side, (3 + 1 + 3) * 13 = 91 columns. One
  // more column, 92, is also accepted. Rows must be 40. Either shape gives LDA with splicing and
  // no deltas.
  for (Shape s : {Shape{40, 91}, Shape{40, 92}}) {
    const MetaPipeline p = choose("{}", s);
    EXPECT_EQ(p.splice, (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
    ASSERT_TRUE(p.lda.has_value());
    EXPECT_EQ(p.lda->cols(), s.second);
    EXPECT_FALSE(p.deltas.has_value());
  }
  // 90 columns, or 39 rows, match nothing, so the matrix is dropped and deltas are used.
  for (Shape s : {Shape{40, 90}, Shape{39, 91}}) {
    const MetaPipeline p = choose("{}", s);
    EXPECT_FALSE(p.lda.has_value());
    EXPECT_FALSE(p.splice.has_value());
    EXPECT_TRUE(p.deltas.has_value());
  }
  // Without a matrix, uses_splices gives splicing alone.
  MetaPipeline p = choose(R"({"features": {"uses_splices": true}})", std::nullopt);
  EXPECT_EQ(p.splice, (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  EXPECT_FALSE(p.lda.has_value() || p.deltas.has_value());
  // uses_deltas false with no matrix and no splices leaves every stage off.
  p = choose(R"({"features": {"uses_deltas": false}})", std::nullopt);
  EXPECT_FALSE(p.lda.has_value() || p.deltas.has_value() || p.splice.has_value());
  // Contexts: a non-negative integer is taken; -1 and 5.0 keep 3.
  p = choose(R"({"features": {"uses_splices": true, "splice_left_context": 5, "splice_right_context": -1}})",
             std::nullopt);
  EXPECT_EQ(p.splice, (std::pair<std::uint64_t, std::uint64_t>{5, 3}));
  p = choose(R"({"features": {"uses_splices": true, "splice_left_context": 5.0}})", std::nullopt);
  EXPECT_EQ(p.splice, (std::pair<std::uint64_t, std::uint64_t>{3, 3}));
  // Contexts so large that the width overflows match no matrix.
  p = choose(R"({"features": {"splice_left_context": 18446744073709551615}})", Shape{40, 91});
  EXPECT_FALSE(p.lda.has_value());
}

TEST(MfaMeta, Metadata) {
  const json meta = parse_meta_json(R"({"version": 2, "language": "english", "phone_set_type": "ARPA",
      "training": {"num_speakers": 12, "audio_duration": 3600.5, "num_utterances": "many"}})");
  // Top-level language and phone_set_type are copied as plain strings, and version is left out.
  // Values under "training" are written as JSON text, so the string "many" keeps its quotes and
  // 3600.5 stays "3600.5".
  EXPECT_EQ(meta_metadata(meta), (std::map<std::string, std::string>{{"imported_from", "montreal-forced-aligner"},
                                                                     {"mfa_audio_duration", "3600.5"},
                                                                     {"mfa_language", "english"},
                                                                     {"mfa_num_speakers", "12"},
                                                                     {"mfa_num_utterances", "\"many\""},
                                                                     {"mfa_phone_set_type", "ARPA"}}));
  const json nested = parse_meta_json(R"({"training": {"num_speakers": [1, {"a": null}]}})");
  // Arrays and objects are dumped compactly, with no spaces.
  EXPECT_EQ(meta_metadata(nested).at("mfa_num_speakers"), "[1,{\"a\":null}]");
}

TEST(MfaMeta, ParseErrors) {
  // Returns the error message, or "parsed" when parse_meta_json does not throw.
  auto error = [](const std::string& text) {
    try {
      parse_meta_json(text);
    } catch (const base::Error& e) {
      return e.message();
    }
    return std::string("parsed");
  };
  // Whitespace, tabs and CR LF around the value are allowed.
  EXPECT_EQ(error(" {\"a\": 1} \t\r\n"), "parsed");
  const std::string trailing = error("{} x");
  // Columns count from 1: in "{} x" the stray x is the fourth character.
  EXPECT_TRUE(trailing.ends_with(" at line 1 column 4")) << trailing;
  const std::string second_line = error("{\n  \"a\": tru\n}");
  EXPECT_NE(second_line.find(" at line 2 column"), std::string::npos) << second_line;
  EXPECT_TRUE(error("").ends_with(" at line 1 column 1")) << error("");
  // Nesting is bounded; a string holding brackets is not nesting.
  EXPECT_EQ(error(std::string(128, '[') + std::string(128, ']')), "parsed");
  EXPECT_EQ(error(std::string(129, '[') + std::string(129, ']')),
            "nesting deeper than 128 levels at line 1 column 129");
  // Brackets inside a string, even one ending in an escaped quote, do not count toward nesting.
  EXPECT_EQ(error("{\"a\": \"" + std::string(1000, '[') + "\\\"\"}"), "parsed");
  // A million unclosed brackets stop at column 129, with the same message as the 129-level case.
  EXPECT_EQ(error(std::string(1000000, '[')), "nesting deeper than 128 levels at line 1 column 129");
}

}  // namespace
}  // namespace lumra::test
