/*
 * Implements the Python `train` call. It turns the keyword arguments into training settings and
 * builds the configuration while the interpreter lock is held. It then scans the corpus and trains
 * inside run_interruptible. After that it writes the model file if `out` was given and returns a
 * new Model. The progress bridge is shared between TrainRun and the training options. A scope
 * guard drops it with the lock held, however the call ends.
 */
#include "python/train.h"

#include <fmt/format.h>

#include <utility>

#include "app/corpus.h"
#include "app/run.h"
#include "app/settings.h"
#include "base/error.h"
#include "base/files.h"
#include "model/model_file/model_file.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/gil.h"
#include "python/interruptible.h"
#include "python/paths.h"
#include "python/progress_bridge.h"
#include "python/ref.h"

namespace lumra::py {

train::TrainConfig config_from_argument(PyObject* config) {
  // Both an omitted argument (null) and an explicit None give the defaults.
  if (!config || config == Py_None) return train::TrainConfig::defaults();
  // The path check comes before the dict check, so any object that extract_path accepts is read as
  // a TOML file.
  if (std::optional<std::string> path_text = extract_path(config)) {
    const std::filesystem::path path(*path_text);
    std::string text;
    try {
      text = base::read_file(path);
    } catch (const base::Error& e) {
      // Read and parse errors are wrapped with the displayed path, so the message names the file
      // that failed.
      throw base::make_error("cannot read config {}: {}", base::display(path), e.message());
    }
    try {
      return train::TrainConfig::from_toml(text);
    } catch (const base::Error& e) {
      throw base::make_error("invalid config {}: {}", base::display(path), e.message());
    }
  }
  if (PyDict_Check(config)) {
    // A dict is turned into JSON text by Python's json.dumps and then parsed by from_json. Its
    // values must be JSON-serializable: for example, {"x": 1} becomes the text {"x": 1}.
    Ref json = Ref::check(PyImport_ImportModule("json"));
    Ref dumps = Ref::check(PyObject_GetAttrString(json.get(), "dumps"));
    Ref args = Ref::check(PyTuple_Pack(1, config));
    Ref text = Ref::check(PyObject_Call(dumps.get(), args.get(), nullptr));
    const std::string json_text = text_from(text.get());
    try {
      return train::TrainConfig::from_json(json_text);
    } catch (const base::Error& e) {
      throw base::make_error("invalid config: {}", e.message());
    }
  }
  // The Python error is set before throwing, so PyErrorAlreadySet carries a TypeError that is
  // already in place.
  PyErr_SetString(PyExc_TypeError, "config must be a dict or a path to a TOML file");
  throw PyErrorAlreadySet();
}

PyObject* train_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"corpus_dir",
                                 "out",
                                 "dict",
                                 "config",
                                 "cpu",
                                 "seed",
                                 "no_tri",
                                 "no_lda",
                                 "no_sat",
                                 "no_pron_probs",
                                 "sat_rounds",
                                 "no_subset",
                                 "position_dependent",
                                 "work_dir",
                                 "progress",
                                 "quiet",
                                 nullptr};
  PyObject *corpus_obj = nullptr, *out_obj = nullptr, *dict_obj = nullptr, *config_obj = nullptr, *cpu_obj = nullptr,
           *seed_obj = nullptr, *no_tri_obj = nullptr, *no_lda_obj = nullptr, *no_sat_obj = nullptr,
           *no_pp_obj = nullptr, *sat_rounds_obj = nullptr, *no_subset_obj = nullptr, *pos_dep_obj = nullptr,
           *work_dir_obj = nullptr, *progress_obj = nullptr, *quiet_obj = nullptr;
  // "O|O$..." makes corpus_dir required and `out` an optional positional argument; the 14
  // arguments after `$` are keyword-only, which matches the 16 names in kwlist. Arguments the
  // caller leaves out stay nullptr, and flag() and the optional converters read nullptr as absent.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOOOOOOOOOOOO:train", const_cast<char**>(kwlist), &corpus_obj,
                                   &out_obj, &dict_obj, &config_obj, &cpu_obj, &seed_obj, &no_tri_obj, &no_lda_obj,
                                   &no_sat_obj, &no_pp_obj, &sat_rounds_obj, &no_subset_obj, &pos_dep_obj,
                                   &work_dir_obj, &progress_obj, &quiet_obj))
    return nullptr;

  // Arguments in signature order; `config` and `progress` are taken as objects.
  auto flag = [](PyObject* o, const char* name, bool fallback) { return o ? to_bool(o, name) : fallback; };
  const std::filesystem::path corpus_dir = path_argument(corpus_obj, "corpus_dir");
  const std::optional<std::filesystem::path> out = optional_path_argument(out_obj, "out");
  const std::optional<std::filesystem::path> dict = optional_path_argument(dict_obj, "dict");
  const bool cpu = flag(cpu_obj, "cpu", false);
  const std::optional<std::uint64_t> seed = to_optional_u64(seed_obj, "seed");
  app::TrainSettings settings;
  settings.seed = seed;
  settings.switches.no_tri = flag(no_tri_obj, "no_tri", false);
  settings.switches.no_lda = flag(no_lda_obj, "no_lda", false);
  settings.switches.no_sat = flag(no_sat_obj, "no_sat", false);
  settings.switches.no_pron_probs = flag(no_pp_obj, "no_pron_probs", false);
  settings.sat_rounds = to_optional_u64(sat_rounds_obj, "sat_rounds");
  // `subset` is the inverse of `no_subset`, so subsetting is on unless the caller turns it off.
  settings.subset = !flag(no_subset_obj, "no_subset", false);
  // position_dependent is the one switch that defaults to true.
  settings.position_dependent = flag(pos_dep_obj, "position_dependent", true);
  const std::optional<std::filesystem::path> work_dir = optional_path_argument(work_dir_obj, "work_dir");
  const bool quiet = flag(quiet_obj, "quiet", false);

  // The keyword settings are applied on top of the base configuration here, so a bad config raises
  // before any corpus scan starts.
  const train::TrainConfig config = app::configure_training(config_from_argument(config_obj), settings);

  check_signals();

  TrainRun run;
  run.device = select_scoring_device(cpu);
  run.work_dir = work_dir;
  run.quiet = quiet;
  // None counts as no callback, the same as omitting `progress`.
  if (progress_obj && progress_obj != Py_None) run.progress = std::make_shared<ProgressBridge>(progress_obj);
  // However the call ends, the callback's Python reference is dropped here, with
  // the lock held (the pipeline has finished with it by then).
  struct DropCallback {
    std::shared_ptr<console::ProgressCallback>& callback;
    ~DropCallback() {
      // The destructor runs on a normal return and also when run_interruptible or the model write
      // throws.
      HoldingGil holding;
      callback.reset();
    }
  } drop_callback{run.progress};

  // Speakers are taken from each file's parent directory; the dictionary path and
  // position_dependent also shape the scan.
  const io::ScanOptions scan = app::scan_options(io::SpeakerMode::parent_dir(), dict, settings.position_dependent);

  // The scan and the run go without the lock; Ctrl-C stops the run at its next
  // check point and is raised once it has stopped (the model is dropped unsaved).
  std::optional<model::ModelBundle> bundle;
  // The lambda captures by reference. The corpus lives only inside it, and only the trained bundle
  // is carried out.
  run_interruptible([&] {
    const io::Corpus corpus = app::scan_training_corpus(corpus_dir, scan);
    train::TrainOptions options;
    options.callback = run.progress;
    // Training does not align the corpus at the end here.
    options.align_at_end = false;
    options.quiet = run.quiet;
    bundle =
        app::train_corpus(
            {.corpus = corpus, .config = config, .device = run.device, .work_dir = run.work_dir, .options = options})
            .bundle;
  });

  if (out) {
    // A bare file name has no parent path, so in that case no directory is created.
    if (out->has_parent_path()) base::create_dirs_named(out->parent_path());
    model::ModelFile::write(*out, *bundle);
  }
  // The bundle is moved into a shared const ModelBundle. The Model also keeps the dictionary path
  // and the scoring device used for training.
  return new_model(ModelRecord{std::make_shared<const model::ModelBundle>(std::move(*bundle)), dict, run.device})
      .release();
}

}  // namespace lumra::py
