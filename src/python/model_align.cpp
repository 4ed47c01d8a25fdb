/*
 * Implements the alignment methods of `Model`. `align` and `align_many` turn their arguments into
 * `AlignItem`s and pass them to `align_items`, which builds a corpus, runs `run_pass` with the
 * lock released and converts each result into an alignment record. `align_corpus` scans a
 * directory instead and writes its outputs with the command-line writer. All three take the same
 * tail of setting keywords, built by `align_keywords` and converted by `AlignKeywords`. Samples
 * given in memory reach the pass as `PassAudio` through a custom audio source.
 */
#include "python/model_align.h"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <variant>

#include "app/corpus.h"
#include "app/outputs.h"
#include "app/run.h"
#include "audio/audio.h"
#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "io/textgrid.h"
#include "python/audio_arg.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/paths.h"
#include "train/pipeline/inmem.h"

namespace lumra::py {
namespace {

// The log target for the TextGrid name-collision warnings that `align_corpus` issues.
constexpr const char* kAlignCorpusLogTarget = "lumra_python::align_corpus";

// One utterance handed to `align_items`.
struct AlignItem {
  // Either an audio file path or samples already in memory; the two cases are told apart with
  // std::get_if throughout this file.
  AudioArg audio;
  std::string transcript;
};

// Sets the Python exception and unwinds as PyErrorAlreadySet, so execution never continues past a
// call to it.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrorAlreadySet();
}

// Passes the model's dictionary and position-dependence flag to the scan, so the utterances are
// prepared with the same settings as the model.
io::ScanOptions scan_options(const ModelRecord& model, io::SpeakerMode speakers) {
  return app::scan_options(speakers, model.dictionary, model.bundle->position_dependent);
}

// Aligns the items; one record per item, absent for a failure. Items whose
// audio cannot be read are failures too, listed in `unreadable` when given.
// Called with the interpreter lock held; releases it for all the work.
std::vector<std::optional<AlignmentRecord>> align_items(const ModelRecord& model, const std::vector<AlignItem>& items,
                                                        const std::vector<std::string>& speakers,
                                                        const app::AlignSettings& settings,
                                                        std::vector<align::UnreadableAudio>* unreadable = nullptr) {
  // Every item becomes one corpus entry at the same index. A file uses its path; in-memory audio
  // gets a placeholder name, such as `utt000003` for item 3.
  std::vector<io::CorpusItem> corpus_items;
  corpus_items.reserve(items.size());
  // Stays true only when every item is a file, in which case the pass reads all audio itself.
  bool all_files = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (const auto* p = std::get_if<AudioPath>(&items[i].audio)) {
      corpus_items.push_back({p->path, speakers[i], items[i].transcript});
    } else {
      all_files = false;
      corpus_items.push_back({fmt::format("utt{:06}", i), speakers[i], items[i].transcript});
    }
  }

  // The lock stays released from here to the return, including the conversion to records.
  ReleaseGil released;
  const model::ModelBundle& bundle = *model.bundle;
  const io::Corpus corpus = base::with_context("failed to prepare the utterances", [&] {
    return io::Corpus::from_items(corpus_items, scan_options(model, io::SpeakerMode::single()), bundle.phones);
  });
  // Results are matched to items by index, so if the corpus drops any utterance for lacking usable
  // words, the whole batch fails; for example, "1 of 3 transcripts had no usable words".
  if (corpus.utterances.size() < items.size())
    throw base::make_error("{} of {} transcripts had no usable words", items.size() - corpus.utterances.size(),
                           items.size());

  std::vector<std::optional<io::UtteranceIntervals>> entries;
  // Declared outside the branch so the decoded samples stay in scope while the pass reads the
  // views made from them.
  std::vector<audio::Audio> decoded(items.size());  // file items of a mixed batch
  if (all_files) {
    entries = run_pass(corpus, model, settings, nullptr, unreadable);
  } else {
    // A file that cannot be decoded fails in the pass like one read there.
    std::vector<std::optional<base::Error>> errors(items.size());
    // One entry per item, matched to the utterance at the same index.
    std::vector<PassAudio> audio(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (const auto* s = std::get_if<AudioSamples>(&items[i].audio)) {
        audio[i] = {s->samples(), s->sample_rate()};
        continue;
      }
      const io::Utterance& u = corpus.utterances[i];
      try {
        // A failure is reported with its context, for example "reading audio for utterance <id>".
        decoded[i] = base::with_context(fmt::format("reading audio for utterance {}", u.id),
                                        [&] { return audio::load_audio(u.audio_path); });
        audio[i] = {decoded[i].samples, decoded[i].sample_rate};
      } catch (const base::Error& e) {
        // The copy kept in `errors` is what `audio[i].error` points to, so the element must not
        // move while the pass runs; `errors` is sized up front and never grows.
        errors[i] = e;
        audio[i].error = &*errors[i];
      }
    }
    entries = run_pass(corpus, model, settings, &audio, unreadable);
  }

  std::vector<std::optional<AlignmentRecord>> records(items.size());
  // If the pass returns fewer entries than there are utterances, the missing ones stay empty and
  // count as failures.
  const std::size_t n = std::min(corpus.utterances.size(), entries.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!entries[i]) continue;
    const io::Utterance& u = corpus.utterances[i];
    // For samples the length follows from their count: 48000 samples at 16000 Hz give 3.0 s. For
    // files the app layer derives it from the path and the aligned entry.
    double duration;
    if (const auto* s = std::get_if<AudioSamples>(&items[i].audio))
      duration = static_cast<float>(s->samples().size()) / static_cast<float>(s->sample_rate());
    else
      duration = app::aligned_file_seconds(u.audio_path, *entries[i]);
    // Each aligned entry is first rendered as a TextGrid over the phone symbols and words, and
    // then converted into the record returned to Python.
    records[i] =
        alignment_from_textgrid(io::TextGrid::from_alignment(*entries[i], bundle.phones.symbols(), u.words, duration));
  }
  return records;
}

// A sequence argument as a list of its items; a str or a non-sequence is
// refused with TypeError naming the argument.
std::vector<Ref> sequence_items(PyObject* object, const char* name) {
  // Any Python error raised in here, from the type check, the size or an item, gets the argument
  // name added by `name_type_error` and is rethrown.
  try {
    // A str is checked first because it is itself a sequence of characters and would otherwise be
    // split.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) raise_cast_error(object, "Sequence");
    const Py_ssize_t n = PySequence_Size(object);
    // A negative size means Python has already set an error.
    if (n < 0) throw PyErrorAlreadySet();
    std::vector<Ref> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(Ref::check(PySequence_GetItem(object, i)));
    return out;
  } catch (const PyErrorAlreadySet&) {
    name_type_error(name);
    throw;
  }
}

// The aligner keywords every alignment method takes, as objects (null when not
// given): the beams and refinement, then the settings `lumra align` has too.
// The settings keywords every align call ends with, in the order of
// `AlignKeywords::convert_rest`.
constexpr std::array<const char*, 6> kSettingKeywords = {"acoustic_scale",
                                                         "boost_silence",
                                                         "silence_prob",
                                                         "initial_silence_prob",
                                                         "final_silence_correction",
                                                         "final_non_silence_correction"};

// A call's keyword list for PyArg_ParseTupleAndKeywords: its own keywords, then
// the settings keywords, then the terminating null.
template <std::size_t N>
std::array<char*, N + kSettingKeywords.size() + 1> align_keywords(const std::array<const char*, N>& own) {
  // For example, `align`'s 7 own keywords give 7 + 6 + 1 = 14 slots, and the last slot stays null
  // through value-initialisation.
  std::array<char*, N + kSettingKeywords.size() + 1> out{};
  std::size_t i = 0;
  for (const char* k : own) out[i++] = const_cast<char*>(k);
  for (const char* k : kSettingKeywords) out[i++] = const_cast<char*>(k);
  return out;
}

// Holds the objects that PyArg_ParseTupleAndKeywords fills in through the "O" format; these are
// borrowed references, so nothing here releases them.
struct AlignKeywords {
  PyObject* beam = nullptr;
  PyObject* retry_beam = nullptr;
  PyObject* refine = nullptr;
  PyObject* acoustic_scale = nullptr;
  PyObject* boost_silence = nullptr;
  PyObject* silence_prob = nullptr;
  PyObject* initial_silence_prob = nullptr;
  PyObject* final_silence_correction = nullptr;
  PyObject* final_non_silence_correction = nullptr;

  // The beams and refinement, converted in that order.
  void convert_beams(app::AlignSettings& s) const {
    s.beam = to_optional_f32(beam, "beam");
    s.retry_beam = to_optional_f32(retry_beam, "retry_beam");
    // Unlike the optional floats, `refine` defaults to true when it is not passed.
    s.refine = refine ? to_bool(refine, "refine") : true;
  }
  // The settings that follow them in every signature, converted in order.
  void convert_rest(app::AlignSettings& s) const {
    s.acoustic_scale = to_optional_f32(acoustic_scale, "acoustic_scale");
    s.boost_silence = to_optional_f32(boost_silence, "boost_silence");
    s.silence_prob = to_optional_f32(silence_prob, "silence_prob");
    s.initial_silence_prob = to_optional_f32(initial_silence_prob, "initial_silence_prob");
    s.final_silence_correction = to_optional_f32(final_silence_correction, "final_silence_correction");
    s.final_non_silence_correction = to_optional_f32(final_non_silence_correction, "final_non_silence_correction");
  }
  // Converts in signature order, so when several arguments are invalid, the error names the first
  // in the signature.
  app::AlignSettings settings() const {
    app::AlignSettings s;
    convert_beams(s);
    convert_rest(s);
    return s;
  }
};

}  // namespace

// ---- the pass ---------------------------------------------------------------

std::vector<std::optional<io::UtteranceIntervals>> run_pass(const io::Corpus& corpus, const ModelRecord& model,
                                                            const app::AlignSettings& settings,
                                                            const std::vector<PassAudio>* in_memory,
                                                            std::vector<align::UnreadableAudio>* unreadable) {
  // Left empty unless samples are given.
  align::AudioSource source;
  if (in_memory) {
    // Samples in hand go the way decoded files go: to 16 kHz, then onto the
    // 16-bit grid. A file that could not be decoded beforehand fails here.
    std::vector<train::InMemoryAudio> views;
    views.reserve(in_memory->size());
    // One view per item; an item whose file could not be decoded still has a view, and the source
    // below throws for it before the view is read.
    for (const PassAudio& given : *in_memory) views.push_back({given.samples, given.sample_rate});
    // The lambda captures the `in_memory` pointer, so the vector must stay alive until
    // `align_corpus` returns; `align_items` keeps it on its own stack across this call.
    source = [in_memory, samples = train::in_memory_audio_source(views)](std::size_t index,
                                                                         const io::Utterance& utterance) {
      // Throws a copy of the recorded decode error, so the pass handles this index like a file it
      // failed to read.
      if (index < in_memory->size() && (*in_memory)[index].error) throw *(*in_memory)[index].error;
      return samples(index, utterance);
    };
  }
  // The `unreadable` pointer is forwarded as given; when it is null, as it is for `align_corpus`,
  // nowhere is given for unreadable items to be listed.
  return app::align_corpus({.corpus = corpus,
                            .bundle = *model.bundle,
                            .device = model.device,
                            .settings = settings,
                            .audio = std::move(source),
                            .unreadable = unreadable});
}

// ---- methods ----------------------------------------------------------------

PyObject* model_align(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Format "OO|$" followed by 11 "O" matches the 13 keywords: `audio` and `text` are required and
  // the rest are keyword-only. The output pointers must follow `kwlist` exactly, with `speaker`
  // between `refine` and the setting keywords.
  static const auto kwlist = align_keywords(
      std::array<const char*, 7>{"audio", "text", "sample_rate", "beam", "retry_beam", "refine", "speaker"});
  PyObject *audio_obj = nullptr, *text_obj = nullptr, *rate_obj = nullptr, *speaker_obj = nullptr;
  AlignKeywords k;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOOOOOO:align", const_cast<char**>(kwlist.data()), &audio_obj,
                                   &text_obj, &rate_obj, &k.beam, &k.retry_beam, &k.refine, &speaker_obj,
                                   &k.acoustic_scale, &k.boost_silence, &k.silence_prob, &k.initial_silence_prob,
                                   &k.final_silence_correction, &k.final_non_silence_correction))
    return nullptr;
  const ModelRecord& model = model_record(self);
  std::string text = to_text(text_obj, "text");
  const std::optional<std::uint32_t> rate = to_optional_u32(rate_obj, "sample_rate");
  app::AlignSettings settings;
  // The beams, then `speaker`, then the rest are converted in signature order, so the first
  // invalid argument is the one reported.
  k.convert_beams(settings);
  const std::optional<std::string> speaker = to_optional_text(speaker_obj, "speaker");
  k.convert_rest(settings);

  std::vector<AlignItem> items;
  // A single-item batch through the same path as `align_many`.
  items.push_back({extract_audio(audio_obj, rate), std::move(text)});
  std::vector<align::UnreadableAudio> unreadable;
  std::vector<std::optional<AlignmentRecord>> records =
      align_items(model, items, {speaker.value_or("speaker")}, settings, &unreadable);
  // One utterance: audio that cannot be read is the call's error.
  if (!unreadable.empty()) throw base::Error(unreadable.front().error).add_context("alignment failed");
  // A failure shows up as an empty record; an empty vector is also treated as failure.
  if (records.empty() || !records[0]) throw base::Error("utterance failed to align (try a wider beam)");
  return new_alignment(std::move(*records[0])).release();
}

PyObject* model_align_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const auto kwlist =
      align_keywords(std::array<const char*, 5>{"items", "speakers", "beam", "retry_beam", "refine"});
  PyObject *items_obj = nullptr, *speakers_obj = nullptr;
  AlignKeywords k;
  // Format "O|$" followed by 10 "O" matches the 11 keywords: only `items` is required and
  // everything else is keyword-only.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOOOOO:align_many", const_cast<char**>(kwlist.data()),
                                   &items_obj, &speakers_obj, &k.beam, &k.retry_beam, &k.refine, &k.acoustic_scale,
                                   &k.boost_silence, &k.silence_prob, &k.initial_silence_prob,
                                   &k.final_silence_correction, &k.final_non_silence_correction))
    return nullptr;
  const ModelRecord& model = model_record(self);
  const std::vector<Ref> item_objs = sequence_items(items_obj, "items");
  std::optional<std::vector<std::string>> speakers;
  // Passing None is the same as leaving `speakers` out.
  if (speakers_obj && speakers_obj != Py_None) {
    speakers.emplace();
    for (const Ref& s : sequence_items(speakers_obj, "speakers")) speakers->push_back(to_text(s.get(), "speakers"));
  }
  const app::AlignSettings settings = k.settings();
  // Checked after all arguments are converted; for example, 2 speakers for 3 items gives "speakers
  // has 2 entries but items has 3".
  if (speakers && speakers->size() != item_objs.size())
    raise(PyExc_ValueError,
          fmt::format("speakers has {} entries but items has {}", speakers->size(), item_objs.size()));

  std::vector<AlignItem> items;
  items.reserve(item_objs.size());
  for (std::size_t i = 0; i < item_objs.size(); ++i) {
    PyObject* item = item_objs[i].get();
    // Any sized object of length 2 or 3 passes this check, not only a tuple; an object with no
    // length has its error cleared and replaced by the ValueError below.
    const Py_ssize_t len = PyObject_Length(item);
    if (len < 0) {
      PyErr_Clear();
      raise(PyExc_ValueError, fmt::format("items[{}] must be a (audio, text) or (audio, text, sample_rate) tuple", i));
    }
    if (len != 2 && len != 3)
      raise(PyExc_ValueError,
            fmt::format("items[{}] has {} elements; expected (audio, text) or (audio, text, sample_rate)", i, len));
    Ref audio = Ref::check(PySequence_GetItem(item, 0));
    Ref text = Ref::check(PySequence_GetItem(item, 1));
    std::string transcript = text_from(text.get());
    std::optional<std::uint32_t> rate;
    if (len == 3) {
      Ref rate_obj = Ref::check(PySequence_GetItem(item, 2));
      if (rate_obj.get() != Py_None) {
        // A negative rate makes PyLong raise OverflowError; a value above 4294967295, such as
        // 4294967296, is refused here with OverflowError too. A rate of None leaves the rate
        // unset.
        const unsigned long long v = PyLong_AsUnsignedLongLong(rate_obj.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorAlreadySet();
        if (v > 0xFFFFFFFFull) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
        rate = static_cast<std::uint32_t>(v);
      }
    }
    items.push_back({extract_audio(audio.get(), rate), std::move(transcript)});
  }
  // Without `speakers`, every item gets the speaker name "speaker".
  if (!speakers) speakers.emplace(items.size(), "speaker");

  std::vector<std::optional<AlignmentRecord>> records =
      items.empty() ? std::vector<std::optional<AlignmentRecord>>{} : align_items(model, items, *speakers, settings);
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(records.size())));
  for (std::size_t i = 0; i < records.size(); ++i) {
    // None keeps each result at its item's index; the new reference is handed to the list, which
    // PyList_SetItem takes over.
    PyObject* element = records[i] ? new_alignment(std::move(*records[i])).release() : Py_NewRef(Py_None);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), element);
  }
  return list.release();
}

PyObject* model_align_corpus(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Format "OO|$" followed by 10 "O" matches the 12 keywords: `corpus_dir` and `out_dir` are
  // required.
  static const auto kwlist =
      align_keywords(std::array<const char*, 6>{"corpus_dir", "out_dir", "ctm", "beam", "retry_beam", "refine"});
  PyObject *corpus_obj = nullptr, *out_obj = nullptr, *ctm_obj = nullptr;
  AlignKeywords k;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOOOOO:align_corpus", const_cast<char**>(kwlist.data()),
                                   &corpus_obj, &out_obj, &ctm_obj, &k.beam, &k.retry_beam, &k.refine,
                                   &k.acoustic_scale, &k.boost_silence, &k.silence_prob, &k.initial_silence_prob,
                                   &k.final_silence_correction, &k.final_non_silence_correction))
    return nullptr;
  const ModelRecord& model = model_record(self);
  const std::filesystem::path corpus_dir = path_argument(corpus_obj, "corpus_dir");
  const std::filesystem::path out_dir = path_argument(out_obj, "out_dir");
  // CTM output is off unless `ctm` is passed and true.
  const bool ctm = ctm_obj ? to_bool(ctm_obj, "ctm") : false;
  const app::AlignSettings settings = k.settings();

  SummaryRecord summary;
  {
    ReleaseGil released;
    const model::ModelBundle& bundle = *model.bundle;
    const io::Corpus corpus =
        app::scan_alignment_corpus(corpus_dir, scan_options(model, io::SpeakerMode::parent_dir()), bundle.phones);
    // The files the command spares: outputs never replace an input. Checked
    // before the pass too, so a refused run aligns nothing.
    std::vector<app::InputFile> inputs;
    if (model.dictionary) inputs.push_back({*model.dictionary, "the dictionary"});
    app::refuse_overwriting_inputs(app::alignment_output_files(out_dir, corpus, ctm), corpus, inputs);
    // With no in-memory audio, the pass reads each file itself.
    const std::vector<std::optional<io::UtteranceIntervals>> entries = run_pass(corpus, model, settings, nullptr);
    // The command's own writer: the same names, collision renaming and checks.
    const app::WrittenAlignments written = app::write_alignment_outputs(
        out_dir, corpus, bundle, entries, ctm, inputs, [](const std::string& id, const app::OutputPath& p) {
          // For example: "a and b map to the same TextGrid; b written as <renamed path>".
          base::log::warn(kAlignCorpusLogTarget, fmt::format("{} and {} map to the same TextGrid; {} written as {}",
                                                             *p.collided_with, id, id, base::display(p.path)));
        });
    // `utterances` counts the scanned corpus, while `aligned` and `failed` come from the writer.
    summary.utterances = corpus.utterances.size();
    summary.aligned = written.written;
    summary.failed = written.failed;
    summary.oov_words = corpus.oov_counts;
  }
  return new_align_summary(std::move(summary)).release();
}

}  // namespace lumra::py
