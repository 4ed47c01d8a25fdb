/*
 * Implements the module function that turns a Montreal Forced Aligner acoustic model into a
 * `Model`. It parses `path` and the optional `out`, converts the model with the interpreter lock
 * released, writes a model file when `out` is given, and wraps the bundle together with a scoring
 * device in a new Python object.
 */
#include "python/import_mfa.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "model/mfa_import.h"
#include "model/model_file/model_file.h"
#include "python/classes.h"
#include "python/device.h"
#include "python/paths.h"
#include "python/ref.h"

namespace lumra::py {

PyObject* import_mfa_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", "out", nullptr};
  PyObject *path_obj = nullptr, *out_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:import_mfa", const_cast<char**>(kwlist), &path_obj, &out_obj))
    return nullptr;
  const std::filesystem::path path = path_argument(path_obj, "path");
  const std::optional<std::filesystem::path> out = optional_path_argument(out_obj, "out");

  // Optional only so the bundle can be assigned inside the lock-released block below; once that
  // block ends without throwing, it holds a value.
  std::optional<model::ModelBundle> bundle;
  {
    ReleaseGil released;
    bundle = base::with_context(fmt::format("cannot import {}", base::display(path)),
                                [&] { return model::import_mfa_model(path).bundle; });
  }
  if (out) {
    // A bare file name such as `m.lumra` has no parent path, so no directory is created for it.
    if (out->has_parent_path()) base::create_dirs_named(out->parent_path());
    model::ModelFile::write(*out, *bundle);
  }
  ModelRecord record;
  record.bundle = std::make_shared<const model::ModelBundle>(std::move(*bundle));
  // The same default as a `Model` built without `cpu`.
  record.device = select_scoring_device(false);
  return new_model(std::move(record)).release();
}

}  // namespace lumra::py
