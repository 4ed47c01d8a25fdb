// A small RAII layer over the CPython C API (limited API 3.11).
//
// Every function here is called with the interpreter lock held, except where a
// comment says otherwise.
#pragma once

#include <Python.h>

#include <exception>
#include <utility>

namespace lumra::py {

// Thrown by C++ code when a Python error is already set (a failed C API call, a
// bad argument): the entry point returns NULL and leaves that error in place.
class PyErrorAlreadySet : public std::exception {
 public:
  const char* what() const noexcept override { return "a Python error is set"; }
};

// An owned (strong) reference.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference; `o` may be null.
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Adds a reference to a borrowed object; `o` may be null.
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  // Takes over the result of a C API call: a null result means a Python error is
  // set, and becomes PyErrorAlreadySet.
  static Ref check(PyObject* o) {
    if (!o) throw PyErrorAlreadySet();
    return Ref(o);
  }

  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (e.g. as a function's return value).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// Releases the interpreter lock for the life of the guard, so long native work
// lets other Python threads run. Nothing inside may touch Python objects.
class ReleaseGil {
 public:
  ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { PyEval_RestoreThread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace lumra::py
