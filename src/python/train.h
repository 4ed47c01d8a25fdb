// The module function `train`: configuration from a dict, a TOML file or the
// defaults, keyword overrides, the corpus scan and the training run with the
// interpreter lock released, the optional model file, and the trained `Model`.
//
// Ctrl-C while the corpus is scanned or the model trains stops the run at its
// next check point; KeyboardInterrupt is then raised and nothing is written.
#pragma once

#include <Python.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "align/progress.h"
#include "io/corpus.h"
#include "model/model_file/bundle.h"
#include "python/device.h"
#include "train/config/train_config.h"

namespace lumra::py {

PyObject* train_function(PyObject* self, PyObject* args, PyObject* kwargs);

inline constexpr char kTrainDoc[] =
    "train(corpus_dir, out=None, *, dict=None, config=None, cpu=False, seed=None, no_tri=False, no_lda=False, "
    "no_sat=False, no_pron_probs=False, sat_rounds=None, no_subset=False, position_dependent=True, work_dir=None, "
    "progress=None, quiet=False)\n--\n\n"
    "Train an acoustic model from a corpus directory of audio files with matching\n"
    "`.txt`/`.lab` transcripts.\n"
    "\n"
    "The keyword arguments mirror `lumra train`'s flags one for one. Returns the trained\n"
    "model, and also writes it to `out` when that is given.\n"
    "\n"
    "`progress` is a callable taking one dict with the keys `done`, `total`, `fraction`,\n"
    "`elapsed` (seconds), `eta` (seconds or `None`), `stage`, `step` and `mismatches`\n"
    "(a plan-vs-run disagreement counter, normally 0). It is called at most\n"
    "~10 times a second and on every stage change, with `done == total` and `fraction == 1.0`\n"
    "exactly once at the end; the unit of `done`/`total` is one utterance-pass, while\n"
    "`fraction` is the elapsed share of the *predicted* total time. Exceptions it raises are\n"
    "reported as unraisable and do not stop training. `quiet=True` suppresses the terminal bar\n"
    "while still calling `progress`.\n"
    "\n"
    "```python\n"
    "from tqdm import tqdm\n"
    "bar = tqdm(total=1000, unit=\"permille\")\n"
    "\n"
    "def on_progress(info):\n"
    "    bar.n = int(1000 * info[\"fraction\"])\n"
    "    bar.set_description(info[\"stage\"])\n"
    "    bar.refresh()\n"
    "\n"
    "lumra.train(\"corpus\", \"model.lumra\", progress=on_progress, quiet=True)\n"
    "```";

// The configuration a `train` call starts from: the defaults for None, a TOML
// file for a path, JSON from json.dumps for a dict; TypeError "config must be a
// dict or a path to a TOML file" otherwise. Interpreter lock held.
train::TrainConfig config_from_argument(PyObject* config);

// What the training run gets besides the corpus and the configuration.
struct TrainRun {
  SharedDevice device;
  std::optional<std::filesystem::path> work_dir;
  std::shared_ptr<console::ProgressCallback> progress;
  bool quiet = false;
};

}  // namespace lumra::py
