#include "python/gil.h"

#include <mutex>
#include <utility>
#include <vector>

namespace lumra::py {
namespace {

thread_local int t_holdings = 0;

std::mutex g_pending_mutex;
std::vector<PyObject*> g_pending;  // one reference each

}  // namespace

GilGuard::GilGuard() noexcept : state_(PyGILState_Ensure()) {
  ++t_holdings;
  drain_pending_releases();
}

GilGuard::~GilGuard() {
  --t_holdings;
  PyGILState_Release(state_);
}

HoldingGil::HoldingGil() noexcept {
  ++t_holdings;
  drain_pending_releases();
}

HoldingGil::~HoldingGil() { --t_holdings; }

bool holds_gil() noexcept { return t_holdings > 0; }

void release_later(PyObject* object) noexcept {
  if (!object) return;
  if (holds_gil()) {
    Py_DECREF(object);
    return;
  }
  try {
    std::lock_guard lock(g_pending_mutex);
    g_pending.push_back(object);
  } catch (...) {
    // Out of memory: the reference leaks rather than being dropped without the lock.
  }
}

void drain_pending_releases() noexcept {
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(g_pending_mutex);
    if (g_pending.empty()) return;
    objects.swap(g_pending);
  }
  // Dropping may run Python code (finalisers), so no lock of ours is held.
  for (PyObject* o : objects) Py_DECREF(o);
}

}  // namespace lumra::py
