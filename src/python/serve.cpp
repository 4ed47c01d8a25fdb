/*
 * Runs the serve task from Python. Arguments are converted and checked while the lock is held, and
 * the server runs on its own thread. The calling thread polls every 100 ms with the lock released
 * and checks for signals between waits. A signal sends the shutdown, joins the thread and
 * re-raises the pending exception. Otherwise the thread's recorded error becomes LumraError, or
 * None is returned. `Outcome` and `Shutdown` live on the caller's stack and are shared by pointer,
 * which is why the thread is joined before the function returns on either path.
 */
#include "python/serve.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "python/errors.h"
#include "python/ref.h"
#include "python/registry.h"
#include "serve/server.h"

namespace lumra::py {
namespace {

// Replaces a pending TypeError by TypeError "argument '{name}': {message}";
// other errors stay as they are.
[[noreturn]] void rethrow_naming(const char* name) {
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing makes `type` the exception's actual class, so a TypeError subclass is restored
    // untouched rather than rewritten.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref exact = Ref::steal(type);
    Ref v = Ref::steal(value);
    Ref t = Ref::steal(tb);
    if (exact.get() == PyExc_TypeError) {
      Ref text = Ref::steal(PyObject_Str(v.get()));
      if (text) {
        // A message m becomes "argument 'dir': m" when the name is dir. If str() fails, the
        // original error is restored below instead.
        PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
        throw PyErrorAlreadySet();
      }
    }
    PyErr_Restore(exact.release(), v.release(), t.release());
  }
  throw PyErrorAlreadySet();
}

// The file-system path protocol; a str becomes its file-system bytes.
std::filesystem::path path_argument(PyObject* obj, const char* name) {
  Ref p = Ref::steal(PyOS_FSPath(obj));
  if (!p) rethrow_naming(name);
  if (!PyUnicode_Check(p.get())) {
    Ref qual = Ref::steal(PyType_GetQualName(Py_TYPE(p.get())));
    // If the qualified name cannot be read, its error is the one that gets renamed.
    if (qual) PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as 'str'", qual.get());
    rethrow_naming(name);
  }
  Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(p.get()));
  if (!bytes) rethrow_naming(name);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw PyErrorAlreadySet();
  return std::filesystem::path(std::string(data, static_cast<std::size_t>(size)));
}

std::uint16_t port_argument(PyObject* obj) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) rethrow_naming("port");
  int overflow = 0;
  // Overflow is reported through the flag rather than as an error, so huge ints reach the range
  // check. For example, 70000 or -1 raises OverflowError, while 65535 passes.
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw PyErrorAlreadySet();
  if (overflow != 0 || v < 0 || v > 65535) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PyErrorAlreadySet();
  }
  return static_cast<std::uint16_t>(v);
}

// A bool, or a NumPy boolean scalar (by its truth value).
bool open_argument(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  // Lookup failures are cleared and treated as an empty name, so such values fall through to the
  // TypeError.
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__"));
  Ref qual = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  PyErr_Clear();
  const auto text = [](const Ref& r) -> std::string {
    if (!r || !PyUnicode_Check(r.get())) return "";
    const char* s = PyUnicode_AsUTF8AndSize(r.get(), nullptr);
    return s ? s : "";
  };
  const std::string type_name = text(qual);
  // Both spellings of NumPy's boolean scalar type name are accepted.
  if (text(module) == "numpy" && (type_name == "bool_" || type_name == "bool")) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw PyErrorAlreadySet();
    return truth == 1;
  }
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", type_name.c_str());
  rethrow_naming("open");
}

// Shared by the poller and the server thread. `error` is written under `mutex` before `finished`
// is stored with release order, so a reader that sees `finished` also sees the error.
struct Outcome {
  std::mutex mutex;
  std::optional<std::string> error;  // the whole chain, when serving failed
  std::atomic<bool> finished{false};
};

// Errors from the task are stored as text in `outcome` rather than thrown, because the poller
// reads them after the join on its own thread.
void serve_thread(std::filesystem::path dir, std::optional<std::filesystem::path> audio, std::uint16_t port, bool open,
                  const serve::Shutdown* shutdown, Outcome* outcome) {
  std::optional<std::string> error;
  try {
    serve::serve_task(dir, audio, port, open, *shutdown);
  } catch (const base::Error& e) {
    error = e.message();
  } catch (const std::exception& e) {
    error = e.what();
  }
  {
    std::lock_guard lock(outcome->mutex);
    outcome->error = std::move(error);
  }
  outcome->finished.store(true, std::memory_order_release);
}

}  // namespace

static_assert(has_signature_header("serve", kServeDoc));

PyObject* serve(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kKeywords[] = {"dir", "port", "open", "audio", nullptr};
  PyObject* dir_obj = nullptr;
  PyObject* port_obj = nullptr;
  PyObject* open_obj = nullptr;
  PyObject* audio_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOO:serve", const_cast<char**>(kKeywords), &dir_obj, &port_obj,
                                   &open_obj, &audio_obj))
    return nullptr;
  const std::filesystem::path dir = path_argument(dir_obj, "dir");
  // When omitted, the port defaults to 7878, open to false, and audio to none.
  const std::uint16_t port = port_obj ? port_argument(port_obj) : 7878;
  const bool open = open_obj ? open_argument(open_obj) : false;
  std::optional<std::filesystem::path> audio;
  if (audio_obj && audio_obj != Py_None) audio = path_argument(audio_obj, "audio");

  serve::Shutdown shutdown;
  Outcome outcome;
  std::thread thread;
  try {
    // The path and option arguments are copied into the thread. Shutdown and outcome are passed by
    // pointer and outlive the thread because of the join below.
    thread = std::thread(serve_thread, dir, audio, port, open, &shutdown, &outcome);
  } catch (const std::system_error&) {
    throw base::Fatal("failed to spawn thread");
  }

  PyObject *exc_type = nullptr, *exc_value = nullptr, *exc_tb = nullptr;
  bool interrupted = false;
  while (!outcome.finished.load(std::memory_order_acquire)) {
    Py_BEGIN_ALLOW_THREADS;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Py_END_ALLOW_THREADS;
    // Checking signals needs the lock, so it runs between sleeps; an interrupt therefore takes up
    // to about 100 ms to be noticed.
    if (PyErr_CheckSignals() < 0) {
      // The exception is fetched and held so it can be restored after the join, which runs with
      // the lock released.
      PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
      if (!exc_type) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
      }
      shutdown.send();
      interrupted = true;
      break;
    }
  }
  // The join runs with the lock released, since the server thread may take a while to stop after
  // the shutdown is sent.
  Py_BEGIN_ALLOW_THREADS;
  thread.join();
  Py_END_ALLOW_THREADS;
  if (interrupted) {
    PyErr_Restore(exc_type, exc_value, exc_tb);
    return nullptr;
  }
  std::lock_guard lock(outcome.mutex);
  if (outcome.error) {
    set_lumra_error(*outcome.error);
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace lumra::py
