// The `Model` class: construction from a model file, `save`, the read-only
// attributes and the repr. The alignment methods live in model_align.cpp.
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/error.h"
#include "base/files.h"
#include "model/model_file/model_file.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/model_align.h"
#include "python/once_cell.h"
#include "python/paths.h"
#include "python/registry.h"

namespace lumra::py {
namespace {

// The line ending in `--` marks the first line as the signature that Python introspection shows.
constexpr char kModelDoc[] = "Model(path, *, dict=None, cpu=False)\n--\n\nA trained acoustic model, ready to align.";
constexpr char kSaveDoc[] = "save($self, path)\n--\n\nWrite the model to `path`.";

// Follows symlinks; a missing path or a directory yields false.
bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Parses the arguments, then reads the model file and picks a device with the lock released, and
// only then checks the dictionary; the type argument is ignored, so every instance created here
// has the `Model` type.
PyObject* model_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"path", "dict", "cpu", nullptr};
    PyObject *path_obj = nullptr, *dict_obj = nullptr, *cpu_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:Model", const_cast<char**>(kwlist), &path_obj, &dict_obj,
                                     &cpu_obj))
      return nullptr;
    const std::filesystem::path path = path_argument(path_obj, "path");
    const std::optional<std::filesystem::path> dict = optional_path_argument(dict_obj, "dict");
    // `cpu` is false unless passed.
    const bool cpu = cpu_obj ? to_bool(cpu_obj, "cpu") : false;

    ModelRecord record;
    {
      ReleaseGil released;
      try {
        record.bundle = std::make_shared<const model::ModelBundle>(model::ModelFile::read(path));
      } catch (const base::Error& e) {
        // Library errors get the path prepended, for example "failed to load model m.lumra:
        // <cause>".
        throw base::make_error("failed to load model {}: {}", base::display(path), e.message());
      }
      record.device = select_scoring_device(cpu);
    }
    if (dict) {
      // Only its existence is checked here; every alignment reads it.
      if (!names_regular_file(*dict)) throw base::make_error("dictionary {} does not exist", base::display(*dict));
      record.dictionary = dict;
    }
    return new_model(std::move(record)).release();
  });
}

// Writes the bundle with the lock released; the record is looked up before the path is converted,
// so a non-`Model` self fails first.
PyObject* save(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", nullptr};
  PyObject* path_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:save", const_cast<char**>(kwlist), &path_obj)) return nullptr;
  const ModelRecord& r = model_record(self);
  const std::filesystem::path path = path_argument(path_obj, "path");
  // A local copy of the shared pointer keeps its own ownership of the bundle for as long as the
  // lock is released.
  std::shared_ptr<const model::ModelBundle> bundle = r.bundle;
  {
    ReleaseGil released;
    model::ModelFile::write(path, *bundle);
  }
  Py_RETURN_NONE;
}

// Id 0 holds `<eps>`, so a table of 5 symbols gives 4 phones; an empty table gives 0 instead of
// wrapping below zero.
std::size_t phone_count(const model::ModelBundle& b) { return b.phones.size() > 0 ? b.phones.size() - 1 : 0; }

PyObject* get_phones(PyObject* self, void*) noexcept {
  return guarded([&] {
    const model::ModelBundle& b = *model_record(self).bundle;
    const std::size_t n = phone_count(b);
    // Filled with ids 1..n; PyList_SetItem takes over each new string reference.
    Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i)
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i),
                     classes::py_str(b.phones.symbol(static_cast<std::uint32_t>(i + 1))).release());
    return list.release();
  });
}
PyObject* get_feature_dim(PyObject* self, void*) noexcept {
  return guarded([&] { return classes::py_int(model_record(self).bundle->feature_dim()).release(); });
}
PyObject* get_speaker_adapted(PyObject* self, void*) noexcept {
  // Returns a fresh bool reference, converted from the C++ flag through 1 or 0.
  return guarded([&] { return PyBool_FromLong(model_record(self).bundle->speaker_adapted() ? 1 : 0); });
}

// With 40 phones this yields, for example, "Model(phones=40, feature_dim=39,
// speaker_adapted=true)", because fmt writes bools as true or false.
PyObject* repr(PyObject* self) noexcept {
  return guarded([&] {
    const model::ModelBundle& b = *model_record(self).bundle;
    const std::string text = fmt::format("Model(phones={}, feature_dim={}, speaker_adapted={})", phone_count(b),
                                         b.feature_dim(), b.speaker_adapted());
    return classes::py_str(text).release();
  });
}

// The terminating all-null entry ends the table for the interpreter; `save` is defined here, while
// the three alignment methods are declared in model_align.h.
PyMethodDef g_methods[] = {
    function_def<&save>("save", kSaveDoc),
    function_def<&model_align>("align", kAlignDoc),
    function_def<&model_align_many>("align_many", kAlignManyDoc),
    function_def<&model_align_corpus>("align_corpus", kAlignCorpusDoc),
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a null setter, so assigning to any of these attributes raises AttributeError.
PyGetSetDef g_getset[] = {
    {"phones", get_phones, nullptr, "The model's phone inventory, without the `<eps>` symbol at id 0.", nullptr},
    {"feature_dim", get_feature_dim, nullptr, "", nullptr},
    {"speaker_adapted", get_speaker_adapted, nullptr,
     "Whether the model carries an fMLLR alignment model (a SAT model).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots hand the interpreter its hooks: construction goes through `model_new`, and destruction
// goes through `classes::dealloc` for the `ModelRecord` held in each instance.
PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kModelDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&model_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&classes::dealloc<ModelRecord>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// The basic size is that of the whole `Instance` wrapper, which the interpreter allocates for
// every object.
PyType_Spec g_spec = {"lumra._lumra.Model", sizeof(classes::Instance<ModelRecord>), 0, classes::kClassFlags, g_slots};

OnceCell g_type;

}  // namespace

// Builds the type from `g_spec` on the first call; `g_type` holds it for later calls.
PyObject* model_type() {
  return g_type.get_or_try_init([] { return classes::make_type(&g_spec); });
}

Ref new_model(ModelRecord record) { return classes::new_instance(model_type(), std::move(record)); }

// Checks that `self` is of the `Model` type before returning its record; "Model" is the name used
// in the error.
const ModelRecord& model_record(PyObject* self) { return classes::record_of<ModelRecord>(self, model_type(), "Model"); }

}  // namespace lumra::py
