/*
 * Tests reading a TrainConfig from TOML and JSON text by editing two spelled-out default
 * documents, one per form, and checking the resulting config or error. `with` makes each edit and
 * fails the test unless its fragment occurs exactly once, so an edit cannot land in the wrong
 * section. `read` picks the reader by Form. `failure` runs it expecting a base::Error rooted in a
 * ConfigTextError and returns that root's message and position with the full rendered message. The
 * tests cover defaults, array forms, schedules, unknown keys, error texts and the line and column
 * reported, and a last test checks that cut or damaged text only ever gives such reading errors.
 */
#include "train/config/read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "train/config/train_config.h"

namespace lumra::test {
namespace {

using namespace lumra::align;
using namespace lumra::train;

// Every key at its default value; sections on one line each.
constexpr std::string_view kDefaultJson = R"({
  "seed": 0,
  "mfcc": {"sample_rate": 16000, "frame_length_ms": 25.0, "frame_shift_ms": 10.0, "dither": 0.0, "preemph": 0.97, "remove_dc_offset": true, "window": "Povey", "round_to_power_of_two": true, "snip_edges": false, "num_mel_bins": 23, "low_freq": 20.0, "high_freq": 7800.0, "num_ceps": 13, "use_energy": false, "energy_floor": 0.0, "raw_energy": false, "cepstral_lifter": 22.0, "htk_compat": false, "vtln_warp": 1.0, "blackman_coeff": 0.42, "vtln_low": 100.0, "vtln_high": -500.0},
  "deltas": {"order": 2, "window": 2},
  "num_sil_states": 5,
  "num_nonsil_states": 3,
  "position_dependent": true,
  "graph": {"transition_scale": 1.0, "self_loop_scale": 0.1, "silence_phone": 1, "silence_prob": 0.2, "initial_silence_prob": 0.5, "final_silence_correction": 1.0, "final_non_silence_correction": 1.0, "position_dependent": true},
  "align": {"beam": 10.0, "retry_beam": 40.0, "acoustic_scale": 0.1, "max_active": 18446744073709551615, "min_active": 20, "beam_delta": 0.5},
  "mono": {"num_iterations": 40, "initial_gaussians": 135, "max_gaussians": 1000, "power": 0.25, "boost_silence": 1.25, "initial_beam": 6.0, "min_gaussian_occupancy": 3.0, "subset": 2000},
  "tri": {"num_iterations": 35, "num_leaves": 1000, "max_gaussians": 10000, "cluster_threshold": -1.0, "boost_silence": 1.25, "power": 0.25, "subset": 5000, "tree_thresh": 300.0, "tree_var_floor": 0.01},
  "lda": {"num_iterations": 35, "num_leaves": 2500, "max_gaussians": 15000, "lda_dimension": 40, "splice_left": 3, "splice_right": 3, "random_prune": 4.0, "boost_silence": 1.0, "power": 0.25, "subset": 10000, "mllt_iterations": [2, 4, 6, 12], "tree_thresh": 300.0, "cluster_threshold": -1.0, "tree_var_floor": 0.01},
  "sat": {"num_iterations": 35, "num_leaves": 2500, "max_gaussians": 15000, "power": 0.2, "boost_silence": 1.0, "subset": 10000, "fmllr_iterations": [2, 4, 6, 12], "quick": false, "fmllr": {"update_type": "Full", "min_count": 500.0, "num_iters": 40}, "silence_weight": 0.0, "tree_thresh": 300.0, "cluster_threshold": -1.0, "tree_var_floor": 0.01},
  "stages": {"tri": true, "lda": true, "sat": true, "pron_probs": true},
  "schedule": [{"Mono": {"subset": 10000}}, {"Tri": {"subset": 20000, "num_leaves": 2000, "max_gaussians": 10000}}, {"Lda": {"subset": 20000, "num_leaves": 2500, "max_gaussians": 15000}}, {"Sat": {"round": 1, "subset": 20000, "num_leaves": 2500, "max_gaussians": 15000, "num_iterations": 35, "quick": false, "optional": false}}, {"Sat": [2, 50000, 4200, 40000, 35, false, false]}, {"PronProbs": {"round": 1, "subset": 50000, "optional": false}}, {"Sat": {"round": 3, "subset": 150000, "num_leaves": 5000, "max_gaussians": 100000, "num_iterations": 35, "quick": false, "optional": false}}, {"PronProbs": {"round": 2, "subset": 150000, "optional": true}}, {"Sat": {"round": 4, "subset": 0, "num_leaves": 7000, "max_gaussians": 150000, "num_iterations": 20, "quick": true, "optional": true}}],
  "subset": true,
  "batch_utts": 64,
  "chunk_frames": 1200000
})";

// The same values as kDefaultJson, with the top-level keys first because TOML puts them before any
// section header, and sat.fmllr as its own subtable; the expected lines in kCases count lines of
// these two constants, so adding or moving a line in either shifts them.
constexpr std::string_view kDefaultToml = R"(seed = 0
num_sil_states = 5
num_nonsil_states = 3
position_dependent = true
subset = true
batch_utts = 64
chunk_frames = 1200000
schedule = [
  { Mono = { subset = 10000 } },
  { Tri = { subset = 20000, num_leaves = 2000, max_gaussians = 10000 } },
  { Lda = { subset = 20000, num_leaves = 2500, max_gaussians = 15000 } },
  { Sat = { round = 1, subset = 20000, num_leaves = 2500, max_gaussians = 15000, num_iterations = 35, quick = false, optional = false } },
  { Sat = [2, 50000, 4200, 40000, 35, false, false] },
  { PronProbs = { round = 1, subset = 50000, optional = false } },
  { Sat = { round = 3, subset = 150000, num_leaves = 5000, max_gaussians = 100000, num_iterations = 35, quick = false, optional = false } },
  { PronProbs = { round = 2, subset = 150000, optional = true } },
  { Sat = { round = 4, subset = 0, num_leaves = 7000, max_gaussians = 150000, num_iterations = 20, quick = true, optional = true } },
]

[mfcc]
sample_rate = 16000
frame_length_ms = 25.0
frame_shift_ms = 10.0
dither = 0.0
preemph = 0.97
remove_dc_offset = true
window = "Povey"
round_to_power_of_two = true
snip_edges = false
num_mel_bins = 23
low_freq = 20.0
high_freq = 7800.0
num_ceps = 13
use_energy = false
energy_floor = 0.0
raw_energy = false
cepstral_lifter = 22.0
htk_compat = false
vtln_warp = 1.0
blackman_coeff = 0.42
vtln_low = 100.0
vtln_high = -500.0

[deltas]
order = 2
window = 2

[graph]
transition_scale = 1.0
self_loop_scale = 0.1
silence_phone = 1
silence_prob = 0.2
initial_silence_prob = 0.5
final_silence_correction = 1.0
final_non_silence_correction = 1.0
position_dependent = true

[align]
beam = 10.0
retry_beam = 40.0
acoustic_scale = 0.1
max_active = 18446744073709551615
min_active = 20
beam_delta = 0.5

[mono]
num_iterations = 40
initial_gaussians = 135
max_gaussians = 1000
power = 0.25
boost_silence = 1.25
initial_beam = 6.0
min_gaussian_occupancy = 3.0
subset = 2000

[tri]
num_iterations = 35
num_leaves = 1000
max_gaussians = 10000
cluster_threshold = -1.0
boost_silence = 1.25
power = 0.25
subset = 5000
tree_thresh = 300.0
tree_var_floor = 0.01

[lda]
num_iterations = 35
num_leaves = 2500
max_gaussians = 15000
lda_dimension = 40
splice_left = 3
splice_right = 3
random_prune = 4.0
boost_silence = 1.0
power = 0.25
subset = 10000
mllt_iterations = [2, 4, 6, 12]
tree_thresh = 300.0
cluster_threshold = -1.0
tree_var_floor = 0.01

[sat]
num_iterations = 35
num_leaves = 2500
max_gaussians = 15000
power = 0.2
boost_silence = 1.0
subset = 10000
fmllr_iterations = [2, 4, 6, 12]
quick = false
silence_weight = 0.0
tree_thresh = 300.0
cluster_threshold = -1.0
tree_var_floor = 0.01

[sat.fmllr]
update_type = "Full"
min_count = 500.0
num_iters = 40

[stages]
tri = true
lda = true
sat = true
pron_probs = true
)";

// Picks which of the two readers and which default document a case uses.
enum class Form { Toml, Json };

// Used only to label assertion output, so a failure names the form it came from.
std::string_view form_name(Form f) { return f == Form::Toml ? "toml" : "json"; }

// `text` with the single occurrence of `from` replaced by `to`.
std::string with(std::string_view text, std::string_view from, std::string_view to) {
  // Returns the text unchanged when the fragment is missing, so the test records the failure and
  // goes on instead of stopping.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string_view::npos) << "fragment not found: " << from;
  if (at == std::string_view::npos) return std::string(text);
  // The second search starts one past the first match, so overlapping repeats count too: "aa" in
  // "aaa" is found at 0 and again at 1.
  EXPECT_EQ(text.find(from, at + 1), std::string_view::npos) << "fragment not unique: " << from;
  std::string out(text);
  out.replace(at, from.size(), to);
  return out;
}

// Both readers throw on bad text and return the config on success, so the tests treat the two
// forms alike.
TrainConfig read(Form f, std::string_view text) {
  return f == Form::Toml ? TrainConfig::from_toml(text) : TrainConfig::from_json(text);
}

// Line and column stay 0 when reading did not fail or the error carries no position, as for a TOML
// missing field or the checks on derived feature dimensions.
struct Failure {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string rendered;
};

// The outcome of reading `text`, so a test can compare a whole outcome with one expected row.
Failure failure(Form f, std::string_view text) {
  try {
    read(f, text);
  } catch (const base::Error& e) {
    const auto* root = e.root_as<ConfigTextError>();
    // An error from another root is turned into a message that cannot match any expected text, so
    // the comparison fails and shows that message.
    if (!root) return {"(no ConfigTextError root) " + e.message(), 0, 0, ""};
    return {root->message(), root->line(), root->column(), e.message()};
  }
  // A marker message instead of an empty one, so an unexpected success is visible in the assertion
  // output.
  return {"(read without error)", 0, 0, ""};
}

// Both default documents must read back as a default-constructed TrainConfig, so any key whose
// default drifts from the text shows up here.
TEST(ConfigRead, DefaultsSpelledOutReadAsTheDefault) {
  const TrainConfig expected;
  for (Form f : {Form::Toml, Form::Json}) {
    const std::string_view text = f == Form::Toml ? kDefaultToml : kDefaultJson;
    // A failure here means a key in the text and its default in the code disagree.
    EXPECT_EQ(read(f, text), expected) << form_name(f);
    // `chunk_frames` alone may be left out.
    const std::string_view line = f == Form::Toml ? "chunk_frames = 1200000\n" : ",\n  \"chunk_frames\": 1200000";
    TrainConfig c = read(f, with(text, line, ""));
    // A missing chunk_frames reads as kDefaultChunkFrames rather than failing like the other
    // missing keys in kCases.
    EXPECT_EQ(c.chunk_frames, kDefaultChunkFrames) << form_name(f);
    EXPECT_EQ(c, expected) << form_name(f);
  }
}

// One document edited in a dozen places at once, so a value that a reader routes to the wrong
// field breaks the single comparison.
TEST(ConfigRead, ValuesReachEveryField) {
  // A few keys of every section changed at once, through both forms.
  struct Edit {
    std::string_view toml_from, toml_to, json_from, json_to;
  };
  // Each row gives the same change in both forms: the enum is written as a one-key table with an
  // empty payload, TOML's hex 0xFFFF matches JSON's 65535, and the tri row includes the following
  // boost_silence key because tri is the only section where cluster_threshold is directly followed
  // by it.
  const Edit edits[] = {
      {"seed = 0", "seed = 18446744073709551615", "\"seed\": 0", "\"seed\": 18446744073709551615"},
      {"vtln_high = -500.0", "vtln_high = -400", "\"vtln_high\": -500.0", "\"vtln_high\": -400"},
      {"window = \"Povey\"", "window = { Hamming = {} }", "\"window\": \"Povey\"", "\"window\": {\"Hamming\": null}"},
      {"order = 2", "order = 3", "\"order\": 2", "\"order\": 3"},
      {"silence_phone = 1", "silence_phone = 4294967295", "\"silence_phone\": 1", "\"silence_phone\": 4294967295"},
      {"max_active = 18446744073709551615", "max_active = 0xFFFF", "\"max_active\": 18446744073709551615",
       "\"max_active\": 65535"},
      {"initial_beam = 6.0", "initial_beam = 7", "\"initial_beam\": 6.0", "\"initial_beam\": 7"},
      {"cluster_threshold = -1.0\nboost_silence = 1.25", "cluster_threshold = 0\nboost_silence = 1.25",
       "\"cluster_threshold\": -1.0, \"boost_silence\": 1.25", "\"cluster_threshold\": 0, \"boost_silence\": 1.25"},
      {"mllt_iterations = [2, 4, 6, 12]", "mllt_iterations = []", "\"mllt_iterations\": [2, 4, 6, 12]",
       "\"mllt_iterations\": []"},
      {"update_type = \"Full\"", "update_type = \"Offset\"", "\"update_type\": \"Full\"",
       "\"update_type\": \"Offset\""},
      {"pron_probs = true", "pron_probs = false", "\"pron_probs\": true", "\"pron_probs\": false"},
      {"batch_utts = 64", "batch_utts = 0", "\"batch_utts\": 64", "\"batch_utts\": 0"},
  };
  // The expected config holds exactly the twelve edited fields; every other field keeps its
  // default.
  TrainConfig expected;
  expected.seed = std::numeric_limits<std::uint64_t>::max();
  expected.mfcc.vtln_high = -400.0f;
  expected.mfcc.window = kaldi::WindowType::Hamming;
  expected.deltas.order = 3;
  expected.graph.silence_phone = 4294967295u;
  expected.align.max_active = 65535;
  expected.mono.initial_beam = 7.0f;
  expected.tri.cluster_threshold = 0.0;
  expected.lda.mllt_iterations.clear();
  expected.sat.fmllr.update_type = kaldi::FmllrUpdateType::Offset;
  expected.stages.pron_probs = false;
  expected.batch_utts = 0;
  // Edits apply one after another to the same text, so each fragment must still be unique after
  // the edits before it.
  std::string toml(kDefaultToml), json(kDefaultJson);
  for (const Edit& e : edits) {
    toml = with(toml, e.toml_from, e.toml_to);
    json = with(json, e.json_from, e.json_to);
  }
  EXPECT_EQ(TrainConfig::from_toml(toml), expected);
  EXPECT_EQ(TrainConfig::from_json(json), expected);
}

// Only the top-level position_dependent key sets the config's switch; the graph section's key with
// the same name is read for its type but never changes the result.
TEST(ConfigRead, PositionDependenceIsTheTopLevelKey) {
  // The text keeps a `position_dependent` key in `graph` too; the one switch the
  // configuration holds is the top-level key's, whatever the other says.
  const std::string json_graph = "\"final_non_silence_correction\": 1.0, \"position_dependent\": true";
  // Both pairs make the two keys disagree, so the result shows which one wins.
  for (const auto& [top, graph] : {std::pair{false, true}, std::pair{true, false}}) {
    // With its trailing comma this fragment matches only the top-level key, because the graph
    // section's key is the last in its object and is followed by a brace.
    std::string json = with(kDefaultJson, "\"position_dependent\": true,",
                            top ? "\"position_dependent\": true," : "\"position_dependent\": false,");
    json = with(json, json_graph,
                graph ? json_graph : "\"final_non_silence_correction\": 1.0, \"position_dependent\": false");
    // The whole document is printed on failure, so both values are visible.
    EXPECT_EQ(TrainConfig::from_json(json).graph.position_dependent, top) << json;
  }
  // It is still a boolean that must be there.
  const std::string wrong =
      with(kDefaultJson, json_graph, "\"final_non_silence_correction\": 1.0, \"position_dependent\": 1");
  // Setting the graph key to 1 still fails, so that key is type-checked even though its value is
  // not used.
  EXPECT_THROW(TrainConfig::from_json(wrong), base::Error);
}

// Records may be written as arrays of their values in field order, in both forms, and the schedule
// may be empty or given as TOML [[schedule]] tables.
TEST(ConfigRead, ArrayFormsAndSchedules) {
  // mfcc as an array of its 22 values equals the table form.
  const std::string mfcc_array =
      "mfcc = [16000, 25.0, 10.0, 0.0, 0.97, true, \"Povey\", true, false, 23, 20.0, 7800.0, 13, false, 0.0, false, "
      "22.0, false, 1.0, 0.42, 100.0, -500.0]\n";
  // Renaming the [mfcc] header turns that table into an unknown key, so the array is the only mfcc
  // value read; the array goes first because a top-level key must come before any table header.
  std::string toml = mfcc_array + with(kDefaultToml, "[mfcc]\n", "[unused_mfcc]\n");
  EXPECT_EQ(TrainConfig::from_toml(toml), TrainConfig{});
  // TOML ignores values beyond a record's keys.
  EXPECT_EQ(TrainConfig::from_toml(
                with(kDefaultToml, "[deltas]\norder = 2\nwindow = 2\n", "").insert(0, "deltas = [2, 2, 99]\n")),
            TrainConfig{});

  // A whole TrainConfig as a JSON array: 16 values leave chunk_frames at its default.
  const TrainConfig d;
  // The first n of 18 values: 17 are the TrainConfig fields in order with sections as arrays and
  // the schedule cut to one Mono entry, and the 18th is one value too many.
  auto array_of = [&](int n) {
    // Sections as arrays too, built from the default document's values.
    const char* values[] = {
        "0",
        ("[16000, 25.0, 10.0, 0.0, 0.97, true, \"Povey\", true, false, 23, 20.0, 7800.0, 13, false, 0.0, false, "
         "22.0, false, 1.0, 0.42, 100.0, -500.0]"),
        "[2, 2]",
        "5",
        "3",
        "true",
        "[1.0, 0.1, 1, 0.2, 0.5, 1.0, 1.0, true]",
        "[10.0, 40.0, 0.1, 18446744073709551615, 20, 0.5]",
        "[40, 135, 1000, 0.25, 1.25, 6.0, 3.0, 2000]",
        "[35, 1000, 10000, -1.0, 1.25, 0.25, 5000, 300.0, 0.01]",
        "[35, 2500, 15000, 40, 3, 3, 4.0, 1.0, 0.25, 10000, [2, 4, 6, 12], 300.0, -1.0, 0.01]",
        "[35, 2500, 15000, 0.2, 1.0, 10000, [2, 4, 6, 12], false, [\"Full\", 500.0, 40], 0.0, 300.0, -1.0, 0.01]",
        "[true, true, true, true]",
        "[{\"Mono\": [10000]}]",
        "true",
        "64",
        "1200000",
        "7",
    };
    std::string out = "[";
    // Joins the values with ", " between them, e.g. n = 2 gives "[0, [16000, ...]]".
    for (int k = 0; k < n; ++k) out += (k ? ", " : "") + std::string(values[k]);
    return out + "]";
  };
  // Only the schedule differs from the default, since the array holds a single Mono stage with
  // subset 10000.
  TrainConfig expected = d;
  expected.schedule = {StageSpec::Mono{10000}};
  // All 17 fields read through the array form.
  EXPECT_EQ(TrainConfig::from_json(array_of(17)), expected);
  // With 16 values only chunk_frames is left out, and it takes its default.
  EXPECT_EQ(TrainConfig::from_json(array_of(16)), expected);
  auto f = failure(Form::Json, array_of(15));
  // Fifteen values leave a required field out, and the message gives the count found and the 17
  // expected.
  EXPECT_EQ(f.message, "invalid length 15, expected struct TrainConfig with 17 elements");
  f = failure(Form::Json, array_of(18));
  // An 18th value is not reported as a length error; the reader stops at 17 and calls what follows
  // trailing characters.
  EXPECT_EQ(f.message, "trailing characters");

  // An empty schedule is read without complaint.
  EXPECT_TRUE(TrainConfig::from_json(
                  with(kDefaultJson,
                       kDefaultJson.substr(kDefaultJson.find("[{\"Mono\""),
                                           kDefaultJson.find("],\n  \"subset\"") - kDefaultJson.find("[{\"Mono\"") + 1),
                       "[]"))
                  .schedule.empty());
  // [[schedule]] tables in TOML.
  const std::string tables =
      with(kDefaultToml,
           kDefaultToml.substr(kDefaultToml.find("schedule = ["),
                               kDefaultToml.find("]\n\n[mfcc]") - kDefaultToml.find("schedule = [") + 2),
           "") +
      "\n[[schedule]]\nMono = { subset = 7 }\n[[schedule]]\n[schedule.PronProbs]\nround = "
      "2\nsubset = 3\noptional = true\n";
  // The inline schedule was cut from "schedule = [" through its closing bracket and newline, and
  // the two tables appended at the end; PronProbs takes round, subset and optional, so {2, 3,
  // true}.
  EXPECT_EQ(TrainConfig::from_toml(tables).schedule,
            (std::vector<StageSpec>{StageSpec::Mono{7}, StageSpec::PronProbs{2, 3, true}}));
}

// Unknown keys are skipped with any value: nested lists and objects, -5e40, a key one control
// character away from "seed", and TOML numbers no integer or float type can hold.
TEST(ConfigRead, UnknownKeysAreSkippedWhateverTheirValue) {
  EXPECT_EQ(TrainConfig::from_json(with(kDefaultJson, "[2, 4, 6, 12], \"quick\": false,",
                                        "[2, 4, 6, 12], \"quick\": false, \"comment\": [1, {\"x\": null}, -5e40], "
                                        "\"seed\\u0001\": -1,")),
            TrainConfig{});
  // Numbers too large for any reader stay unread under an unknown key.
  EXPECT_EQ(TrainConfig::from_toml(with(kDefaultToml, "quick = false\n",
                                        "quick = false\ncomment = { a = 99999999999999999999999999999999999999999999, "
                                        "b = 1e999, c = [\"]\", '''x\n]'''] }\n")),
            TrainConfig{});
}

// One expected problem: an edit of the form's default document, the message of the ConfigTextError
// it raises, and where that error is placed.
struct Case {
  Form form;
  std::string_view from, to;  // edit of the default document
  std::string_view message;
  std::uint32_t line, column;
};

// Problems and where they are reported. JSON places a scalar just after its last
// character and a missing key at the closing brace; TOML places a value at its
// first character and a missing key at its table's header.
const Case kCases[] = {
    // Missing and duplicate keys.
    {Form::Json, "  \"batch_utts\": 64,\n", "", "missing field `batch_utts`", 18, 1},
    {Form::Toml, "batch_utts = 64\n", "", "missing field `batch_utts`", 0, 0},
    {Form::Json, "  \"seed\": 0,\n  \"mfcc\"", "  \"mfcc\"", "missing field `seed`", 18, 1},
    {Form::Toml, "position_dependent = true\n\n[align]", "\n[align]", "missing field `position_dependent`", 48, 1},
    {Form::Json, "\"seed\": 0,", "\"seed\": 0, \"seed\": 1,", "duplicate field `seed`", 2, 19},
    {Form::Json, "\"window\": 2}", "\"window\": 2, \"order\": 2}", "duplicate field `order`", 4, 45},
    {Form::Toml, "seed = 0\n", "seed = 0\nseed = 1\n",
     "Error while parsing key-value pair: cannot redefine existing integer 'seed'", 2, 8},
    // Unsigned integers.
    {Form::Json, "\"seed\": 0", "\"seed\": -1", "invalid value: integer `-1`, expected u64", 2, 12},
    {Form::Toml, "seed = 0", "seed = -1", "invalid value: integer `-1`, expected u64", 1, 8},
    {Form::Json, "\"batch_utts\": 64", "\"batch_utts\": 2.5", "invalid type: floating point `2.5`, expected usize", 17,
     19},
    {Form::Toml, "batch_utts = 64", "batch_utts = 2.5", "invalid type: floating point `2.5`, expected usize", 6, 14},
    {Form::Json, "\"num_ceps\": 13", "\"num_ceps\": 13.0", "invalid type: floating point `13.0`, expected u32", 3, 286},
    {Form::Toml, "num_ceps = 13", "num_ceps = 13.0", "invalid type: floating point `13.0`, expected u32", 33, 12},
    {Form::Json, "\"num_mel_bins\": 23", "\"num_mel_bins\": 4294967296",
     "invalid value: integer `4294967296`, expected u32", 3, 237},
    {Form::Toml, "max_active = 18446744073709551615", "max_active = 18446744073709551616",
     "invalid value: integer `18446744073709551616` as i128, expected usize", 62, 14},
    {Form::Toml, "max_active = 18446744073709551615", "max_active = 340282366920938463463374607431768211455",
     "invalid value: integer `340282366920938463463374607431768211455` as u128, expected usize", 62, 14},
    {Form::Toml, "max_active = 18446744073709551615",
     "max_active = 3_402_823_669_209_384_634_633_746_074_317_682_114_560", "integer number overflowed", 62, 14},
    {Form::Toml, "min_active = 20", "min_active = -170141183460469231731687303715884105729",
     "integer number overflowed", 63, 14},
    {Form::Toml, "min_active = 20", "min_active = -9223372036854775809",
     "invalid value: integer `-9223372036854775809` as i128, expected usize", 63, 14},
    {Form::Json, "\"max_active\": 18446744073709551615", "\"max_active\": 18446744073709551616",
     "invalid type: floating point `18446744073709552000.0`, expected usize", 9, 103},
    {Form::Json, "\"chunk_frames\": 1200000", "\"chunk_frames\": null", "invalid type: unit value, expected usize", 18,
     22},
    // Floats and booleans.
    {Form::Toml, "beam = 10.0", "beam = 1e400", "floating-point number overflowed", 59, 8},
    {Form::Json, "\"beam\": 10.0", "\"beam\": \"wide\"", "invalid type: string \"wide\", expected f32", 9, 26},
    // Strings in messages escape control characters, C1 included.
    {Form::Toml, "beam = 10.0", "beam = \"a\\tb\\u0085\"", "invalid type: string \"a\\tb\\u{85}\", expected f32", 59,
     8},
    {Form::Toml, "min_count = 500.0", "min_count = true", "invalid type: boolean `true`, expected f64", 119, 13},
    {Form::Json, "\"pron_probs\": true", "\"pron_probs\": 1", "invalid type: integer `1`, expected a boolean", 14, 67},
    {Form::Toml, "pron_probs = true", "pron_probs = 1", "invalid type: integer `1`, expected a boolean", 126, 14},
    // Records and lists of the wrong kind.
    {Form::Json, "\"deltas\": {\"order\": 2, \"window\": 2}", "\"deltas\": \"x\"",
     "invalid type: string \"x\", expected struct DeltaOptions", 4, 15},
    {Form::Toml, "[deltas]\norder = 2\nwindow = 2\n", "", "missing field `deltas`", 0, 0},
    {Form::Json, "\"mllt_iterations\": [2, 4, 6, 12]", "\"mllt_iterations\": 2",
     "invalid type: integer `2`, expected a sequence", 12, 229},
    {Form::Toml, "fmllr_iterations = [2, 4, 6, 12]", "fmllr_iterations = [2, -4]",
     "invalid value: integer `-4`, expected usize", 110, 24},
    {Form::Json, "\"deltas\": {\"order\": 2, \"window\": 2}", "\"deltas\": [2]",
     "invalid length 1, expected struct DeltaOptions with 2 elements", 4, 15},
    // Enumerations.
    {Form::Json, "\"window\": \"Povey\"", "\"window\": \"povey\"",
     "unknown variant `povey`, expected one of `Hamming`, `Hanning`, `Povey`, `Rectangular`, `Blackman`, `Sine`", 3,
     157},
    {Form::Toml, "window = \"Povey\"", "window = \"povey\"",
     "unknown variant `povey`, expected one of `Hamming`, `Hanning`, `Povey`, `Rectangular`, `Blackman`, `Sine`", 27,
     10},
    {Form::Json, "\"update_type\": \"Full\"", "\"update_type\": {\"Full\": 1}",
     "invalid type: integer `1`, expected unit", 13, 215},
    {Form::Json, "\"update_type\": \"Full\"", "\"update_type\": {\"Full\": null, \"Diag\": null}", "expected value", 13,
     226},
    {Form::Json, "\"update_type\": \"Full\"", "\"update_type\": 0", "expected value", 13, 206},
    {Form::Toml, "update_type = \"Full\"", "update_type = { Full = { a = 1 } }", "expected empty table", 118, 24},
    {Form::Toml, "update_type = \"Full\"", "update_type = { Full = [1] }", "expected empty array", 118, 24},
    {Form::Toml, "update_type = \"Full\"", "update_type = { Full = 1 }", "expected table, found integer", 118, 24},
    {Form::Toml, "update_type = \"Full\"", "update_type = {}", "wanted exactly 1 element, found 0 elements", 118, 15},
    {Form::Toml, "update_type = \"Full\"", "update_type = 3", "wanted string or table", 118, 15},
    // Schedule entries.
    {Form::Json, "{\"Mono\": {\"subset\": 10000}}", "\"Mono\"", "invalid type: unit variant, expected struct variant",
     15, 21},
    {Form::Json, "{\"Mono\": {\"subset\": 10000}}", "{\"Foo\": {\"subset\": 10000}}",
     "unknown variant `Foo`, expected one of `Mono`, `Tri`, `Lda`, `Sat`, `PronProbs`", 15, 21},
    {Form::Json, "{\"Sat\": [2, 50000, 4200, 40000, 35, false, false]}",
     "{\"Sat\": [2, 50000, 4200, 40000, 35, false]}",
     "invalid length 6, expected struct variant StageSpec::Sat with 7 elements", 15, 371},
    {Form::Json, "{\"Mono\": {\"subset\": 10000}}", "{\"Mono\": 5}",
     "invalid type: integer `5`, expected struct variant StageSpec::Mono", 15, 25},
    {Form::Json, "{\"Mono\": {\"subset\": 10000}}", "{\"Mono\": {\"subset\": 1}, \"Tri\": {}}", "expected value", 15,
     44},
    {Form::Json, "{\"Mono\": {\"subset\": 10000}}", "null", "expected value", 15, 19},
    {Form::Toml, "{ Mono = { subset = 10000 } }", "{}", "wanted exactly 1 element, found 0 elements", 9, 3},
    {Form::Toml, "{ Mono = { subset = 10000 } }", "{ Mono = { subset = 1 }, Tri = [1, 2, 3] }",
     "wanted exactly 1 element, more than 1 element", 9, 3},
    {Form::Toml, "{ Mono = { subset = 10000 } }", "5", "wanted string or table", 9, 3},
    {Form::Toml, "{ Mono = { subset = 10000 } }", "\"Mono\"", "invalid type: unit variant, expected struct variant", 9,
     3},
    {Form::Toml, "{ Mono = { subset = 10000 } }", "{ Foo = { subset = 10000 } }",
     "unknown variant `Foo`, expected one of `Mono`, `Tri`, `Lda`, `Sat`, `PronProbs`", 9, 5},
    {Form::Toml, "{ Sat = [2, 50000, 4200, 40000, 35, false, false] }", "{ Sat = [2, 50000, 4200, 40000, 35, false] }",
     "invalid length 6, expected struct variant StageSpec::Sat with 7 elements", 13, 11},
    {Form::Toml, "schedule = [", "schedule = 1\nunused = [", "invalid type: integer `1`, expected a sequence", 8, 12},
    // Bounds on values that size later work.
    {Form::Json, "\"num_iterations\": 40", "\"num_iterations\": 10001",
     "invalid value: integer `10001`, expected at most 10000 for `num_iterations`", 10, 34},
    {Form::Toml, "num_iterations = 20, quick = true", "num_iterations = 99999999999, quick = true",
     "invalid value: integer `99999999999`, expected at most 10000 for `num_iterations`", 17, 96},
    {Form::Toml, "order = 2", "order = 1000", "invalid value: integer `1000`, expected at most 999 for `order`", 45, 9},
    {Form::Json, "\"window\": 2}", "\"window\": 4000000000}",
     "invalid value: integer `4000000000`, expected at most 999 for `window`", 4, 45},
    {Form::Toml, "splice_left = 3", "splice_left = 1001",
     "invalid value: integer `1001`, expected at most 1000 for `splice_left`", 92, 15},
    {Form::Json, "\"lda_dimension\": 40", "\"lda_dimension\": 10001",
     "invalid value: integer `10001`, expected at most 10000 for `lda_dimension`", 12, 98},
    {Form::Toml, "num_iters = 40", "num_iters = 18446744073709551615",
     "invalid value: integer `18446744073709551615`, expected at most 10000 for `num_iters`", 120, 13},
    {Form::Json, "\"max_gaussians\": 1000,", "\"max_gaussians\": 10000001,",
     "invalid value: integer `10000001`, expected at most 10000000 for `max_gaussians`", 10, 84},
    {Form::Toml, "num_leaves = 7000", "num_leaves = 1000001",
     "invalid value: integer `1000001`, expected at most 1000000 for `num_leaves`", 17, 49},
    {Form::Json, "\"num_sil_states\": 5", "\"num_sil_states\": 101",
     "invalid value: integer `101`, expected at most 100 for `num_sil_states`", 5, 23},
    {Form::Toml, "batch_utts = 64", "batch_utts = 1000001",
     "invalid value: integer `1000001`, expected at most 1000000 for `batch_utts`", 6, 14},
    {Form::Toml, "num_ceps = 13", "num_ceps = 4000",
     "invalid value: 12000 feature dimensions from `num_ceps` 4000 and delta `order` 2, expected at most 10000", 0, 0},
    {Form::Json, "\"splice_left\": 3", "\"splice_left\": 800",
     "invalid value: 10452 spliced feature dimensions from `num_ceps` 13, `splice_left` 800 and `splice_right` 3, "
     "expected at most 10000",
     0, 0},
    // Syntax, and its order against problems of the content.
    {Form::Json, "\"chunk_frames\": 1200000\n}", "\"chunk_frames\": 1200000\n} x", "trailing characters", 19, 3},
    {Form::Json, "\"chunk_frames\": 1200000\n}", "\"chunk_frames\": 1200000,\n}",
     "syntax error while parsing object key - unexpected '}'; expected string literal", 19, 1},
    {Form::Json, "\"beam\": 10.0", "\"beam\": NaN",
     "syntax error while parsing value - invalid literal; last read: '\"beam\": N'", 9, 21},
    {Form::Json, "\"seed\": 0,", "\"seed\": -1, \"mfcc\": [", "invalid value: integer `-1`, expected u64", 2, 12},
    {Form::Json, "\"beam\": 10.0", "\"beam\": 1e999", "number out of range", 9, 26},
};

// Every row starts from the pristine default of its form, so rows do not depend on one another.
TEST(ConfigRead, ProblemsAndTheirPlaces) {
  for (const Case& c : kCases) {
    const std::string_view base = c.form == Form::Toml ? kDefaultToml : kDefaultJson;
    const Failure f = failure(c.form, with(base, c.from, c.to));
    // The trace shows the edit and the full rendered error, so a wrong position can be checked
    // against what the user would see.
    SCOPED_TRACE(testing::Message() << form_name(c.form) << ": " << c.to << "\n" << f.rendered);
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.line, c.line);
    if (c.column != 0 || c.line == 0) {
      EXPECT_EQ(f.column, c.column);
    }
  }
}

// Numbers outside what their key can mean, and NaN or infinite floats, fail at
// the value rather than deep inside training.
TEST(ConfigRead, ValuesOutsideTheirRange) {
  // Unlike kCases, these rows carry no position; the loop works out each expected line from where
  // the edit lands.
  const struct {
    Form form;
    std::string_view from, to, message;
  } cases[] = {
      {Form::Toml, "window = 2", "window = 0", "invalid value: integer `0`, expected at least 1 for `window`"},
      {Form::Toml, "\nsilence_prob = 0.2", "\nsilence_prob = nan",
       "invalid value: floating point `NaN`, expected a finite number for `silence_prob`"},
      {Form::Toml, "cepstral_lifter = 22.0", "cepstral_lifter = inf",
       "invalid value: floating point `inf`, expected a finite number for `cepstral_lifter`"},
      {Form::Toml, "min_count = 500.0", "min_count = -nan",
       "invalid value: floating point `NaN`, expected a finite number for `min_count`"},
      {Form::Toml, "beam = 10.0", "beam = -inf",
       "invalid value: floating point `-inf`, expected a finite number for `beam`"},
      {Form::Json, "\"silence_prob\": 0.2", "\"silence_prob\": 1.5",
       "invalid value: floating point `1.5`, expected at most 1 for `silence_prob`"},
      {Form::Json, "\"cepstral_lifter\": 22.0", "\"cepstral_lifter\": 1e5",
       "invalid value: floating point `100000.0`, expected at most 10000 for `cepstral_lifter`"},
      {Form::Toml, "preemph = 0.97", "preemph = -0.5",
       "invalid value: floating point `-0.5`, expected at least 0 for `preemph`"},
      {Form::Json, "\"boost_silence\": 1.25, \"initial_beam\"", "\"boost_silence\": 0, \"initial_beam\"",
       "invalid value: integer `0`, expected more than 0 for `boost_silence`"},
      {Form::Toml, "frame_shift_ms = 10.0", "frame_shift_ms = 0.0",
       "invalid value: floating point `0.0`, expected more than 0 for `frame_shift_ms`"},
      {Form::Json, "\"vtln_warp\": 1.0", "\"vtln_warp\": -1",
       "invalid value: integer `-1`, expected more than 0 for `vtln_warp`"},
      {Form::Toml, "random_prune = 4.0", "random_prune = 1e20",
       "invalid value: floating point `100000000000000000000.0`, expected at most 1000000000000000 for "
       "`random_prune`"},
      // Too large for an f32: refused as written rather than as infinity.
      {Form::Json, "\"beam_delta\": 0.5", "\"beam_delta\": 1e39",
       "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected at most 100000 for "
       "`beam_delta`"},
      {Form::Json, "\"num_sil_states\": 5", "\"num_sil_states\": 1",
       "invalid value: integer `1`, expected at least 2 for `num_sil_states`"},
      {Form::Toml, "num_nonsil_states = 3", "num_nonsil_states = 0",
       "invalid value: integer `0`, expected at least 1 for `num_nonsil_states`"},
      {Form::Json, "\"num_mel_bins\": 23", "\"num_mel_bins\": 2",
       "invalid value: integer `2`, expected at least 3 for `num_mel_bins`"},
      {Form::Toml, "sample_rate = 16000", "sample_rate = 0",
       "invalid value: integer `0`, expected at least 1 for `sample_rate`"},
      {Form::Toml, "num_ceps = 13", "num_ceps = 0", "invalid value: integer `0`, expected at least 1 for `num_ceps`"},
      {Form::Json, "\"mllt_iterations\": [2, 4, 6, 12]", "\"mllt_iterations\": [2, 10001]",
       "invalid value: integer `10001`, expected at most 10000 for `mllt_iterations`"},
  };
  // Covers range limits: at least, more than, at most, and finite-only for floats.
  for (const auto& c : cases) {
    const std::string_view base = c.form == Form::Toml ? kDefaultToml : kDefaultJson;
    const std::string text = with(base, c.from, c.to);
    const Failure f = failure(c.form, text);
    SCOPED_TRACE(testing::Message() << form_name(c.form) << ": " << c.to << "\n" << f.rendered);
    EXPECT_EQ(f.message, c.message);
    // Placed at the value: on the edited line, after the key.
    const std::size_t at = text.find(c.to) + (c.to.front() == '\n' ? 1 : 0);
    EXPECT_EQ(f.line, 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    // A column above 1 shows the error points past the start of the line, at the value rather than
    // the key.
    EXPECT_GT(f.column, 1u);
  }
  // The array form names the key too.
  const Failure array = failure(
      Form::Toml, with(with(kDefaultToml, "seed = 0\n", "seed = 0\ndeltas = [2, 0]\n"), "[deltas]", "[unused]"));
  EXPECT_EQ(array.message, "invalid value: integer `0`, expected at least 1 for `window`");
  // The array sits on the second line because it was inserted right after the first line, `seed =
  // 0`.
  EXPECT_EQ(array.line, 2u);
  // The limits themselves are accepted.
  TrainConfig c = TrainConfig::from_toml(
      with(with(with(kDefaultToml, "window = 2", "window = 1"), "\nsilence_prob = 0.2", "\nsilence_prob = 1"),
           "num_sil_states = 5", "num_sil_states = 2"));
  // The boundary values 1, 1 and 2 are read, so the limits in the error cases above are inclusive.
  EXPECT_EQ(c.deltas.window, 1u);
  EXPECT_EQ(c.graph.silence_prob, 1.0f);
  EXPECT_EQ(c.num_sil_states, 2u);
}

// JSON renders the message with " at line L column C" appended; TOML renders a snippet of the line
// with a caret under the column; an error without a position renders as the bare message.
TEST(ConfigRead, Rendering) {
  Failure f = failure(Form::Json, with(kDefaultJson, "\"seed\": 0", "\"seed\": -1"));
  EXPECT_EQ(f.rendered, "invalid value: integer `-1`, expected u64 at line 2 column 12");
  f = failure(Form::Toml, with(kDefaultToml, "seed = 0", "seed = -1"));
  EXPECT_EQ(f.rendered,
            "TOML parse error at line 1, column 8\n"
            "  |\n"
            "1 | seed = -1\n"
            "  |        ^\n"
            "invalid value: integer `-1`, expected u64");
  f = failure(Form::Toml, with(kDefaultToml, "seed = 0\n", ""));
  EXPECT_EQ(f.rendered, "missing field `seed`");
}

TEST(ConfigRead, PositionsCountCharactersBeforeLargeTomlIntegers) {
  // toml++ counts columns in characters; a large literal after multi-byte text
  // on its line is still found and read.
  const std::string text =
      with(kDefaultToml, "max_active = 18446744073709551615", "\"näme\" = \"ü\"\nmax_active = 18446744073709551615");
  // A line with a multi-byte quoted key and value comes before the large literal, and the literal
  // still reads as the largest u64.
  EXPECT_EQ(TrainConfig::from_toml(text).align.max_active, std::numeric_limits<std::uint64_t>::max());
  // A byte-order mark counts as no character.
  const std::string marked = "\xEF\xBB\xBFseed = 18446744073709551615\n" + with(kDefaultToml, "seed = 0\n", "");
  EXPECT_EQ(TrainConfig::from_toml(marked).seed, std::numeric_limits<std::uint64_t>::max());
  // min_active is removed first so that the rest of [align] forms one contiguous fragment for the
  // next removal.
  const std::string inline_table = with(kDefaultToml, "min_active = 20\n", "") + "";
  const std::string t2 = with(with(inline_table,
                                   "[align]\nbeam = 10.0\nretry_beam = 40.0\nacoustic_scale = 0.1\n"
                                   "max_active = 18446744073709551615\nbeam_delta = 0.5\n",
                                   ""),
                              "seed = 0\n",
                              "seed = 0\nalign = { \"ééé\" = 1, beam = 10.0, retry_beam = 40.0, acoustic_scale = "
                              "0.1, min_active = 20, max_active = 18446744073709551616, beam_delta = 0.5 }\n");
  const Failure f = failure(Form::Toml, t2);
  EXPECT_EQ(f.message, "invalid value: integer `18446744073709551616` as i128, expected usize");
  EXPECT_EQ(f.line, 2u);
  EXPECT_EQ(f.column, 106u);
}

TEST(ConfigRead, NestingIsBounded) {
  // 100,000 nested empty arrays; both readers must fail with an ordinary reading error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Failure f = failure(Form::Json, with(kDefaultJson, "\"seed\": 0,", "\"seed\": 0, \"x\": " + deep + ","));
  EXPECT_EQ(f.message, "recursion limit exceeded");
  // The TOML check accepts any message mentioning nesting, since only the word "nest" is matched.
  const Failure t = failure(Form::Toml, "seed = " + deep);
  EXPECT_NE(t.message.find("nest"), std::string::npos) << t.message;
}

TEST(ConfigRead, SyntaxErrors) {
  // Empty and truncated JSON each give a syntax error with a line of at least 1.
  for (const std::string_view text : {"", "{", "{\"seed\": 0", "[0", "{\"seed\": tru}"}) {
    const Failure f = failure(Form::Json, text);
    EXPECT_NE(f.message.find("syntax error"), std::string::npos) << text << ": " << f.message;
    EXPECT_GT(f.line, 0u) << text;
  }
  // For TOML only a position is required, not a particular message.
  for (const std::string_view text : {"seed = ", "[mfcc", "a = \"x"}) {
    const Failure f = failure(Form::Toml, text);
    EXPECT_GT(f.line, 0u) << text << ": " << f.message;
  }
}

}  // namespace
}  // namespace lumra::test

namespace lumra::test {
namespace {

using namespace lumra::train;

// Cut or damaged documents give a reading error, never another failure.
TEST(ConfigRead, DamagedTextOnlyGivesReadingErrors) {
  // A fixed seed makes the damaged documents the same on every run, so a failure can be
  // reproduced.
  base::Xoshiro256pp rng = base::Xoshiro256pp::from_seed(17);
  // Mostly characters that have meaning in one of the two grammars, plus digits and letters of
  // number literals, so edits often make text that parses partly.
  const std::string_view alphabet = "{}[]\",:=.-+_#'\n 0123456789eEaxinf\\\xc3\xa9";
  for (Form f : {Form::Toml, Form::Json}) {
    const std::string_view text = f == Form::Toml ? kDefaultToml : kDefaultJson;
    std::vector<std::string> docs;
    // Every seventh prefix of the document, starting with the empty text.
    for (std::size_t n = 0; n < text.size(); n += 7) docs.emplace_back(text.substr(0, n));
    // 400 copies per form, each with three bytes overwritten; one position can be hit twice.
    for (int k = 0; k < 400; ++k) {
      std::string d(text);
      for (int e = 0; e < 3; ++e) {
        const std::size_t at = rng.next() % d.size();
        d[at] = alphabet[rng.next() % alphabet.size()];
      }
      docs.push_back(std::move(d));
    }
    for (const std::string& d : docs) {
      try {
        read(f, d);
      } catch (const base::Error& e) {
        // Every error must still be rooted in a ConfigTextError, whatever went wrong in the text.
        EXPECT_NE(e.root_as<ConfigTextError>(), nullptr) << e.message();
      } catch (const std::exception& e) {
        // Any other exception fails the test and prints the document that caused it.
        ADD_FAILURE() << form_name(f) << ": " << e.what() << "\n" << d;
      }
    }
  }
}

}  // namespace
}  // namespace lumra::test
