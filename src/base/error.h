// Error values with a chain of context messages, and the fatal-error exception.
//
// Ordinary failures are thrown as `Error`. Each layer that knows more about what
// was going on adds an outer context message (`add_context`), so the final text
// reads outermost first, joined by ": " ("reading TextGrid a.TextGrid: line 3: ...").
// A typed error (ModelFileError, AudioError, ...) may sit at the bottom of the
// chain as the root cause; `root_as<T>()` recovers it.
//
// `Fatal` is a broken invariant of a model object or a poisoned lock. It ends the
// operation in progress and is reported by the entry point like an error; it is
// never caught and turned into a result.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumra::base {

class Error : public std::exception {
 public:
  explicit Error(std::string message);
  // An error whose innermost link is a typed error: its text is `root.what()`.
  // A typed error that wraps an inner error (an OS error, a decoder's error, another
  // typed error) already prints the inner text inside its own message ("failed to
  // open audio file a.wav: <os text>"), so the inner error adds no link of its own:
  // every text of the chain appears once.
  template <class T>
  static Error from_root(T root) {
    Error e(std::string(root.what()));
    e.root_ = std::make_shared<T>(std::move(root));
    return e;
  }

  // Adds an outer context message; returns *this so `throw e.add_context(...)` works.
  Error& add_context(std::string outer);

  // Messages, outermost first.
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  // The whole chain joined by ": ".
  const std::string& message() const noexcept { return joined_; }
  const char* what() const noexcept override { return joined_.c_str(); }

  // The typed root cause, or nullptr when there is none or it is of another type.
  template <class T>
  const T* root_as() const noexcept {
    return dynamic_cast<const T*>(root_.get());
  }

 private:
  void rejoin();
  std::vector<std::string> chain_;
  std::string joined_;
  std::shared_ptr<const std::exception> root_;
};

// Formats a message and builds an Error from it.
template <class... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Runs `f`; an Error escaping it gets `context` as its outer message. Other
// exceptions (Fatal, std::bad_alloc) pass unchanged.
template <class F>
decltype(auto) with_context(const std::string& context, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (Error& e) {
    e.add_context(context);
    throw;
  }
}

// A broken invariant: the operation in progress stops.
class Fatal : public std::runtime_error {
 public:
  explicit Fatal(const std::string& message) : std::runtime_error(message) {}
};

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
  throw Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// A broken equality invariant: fatal "{what} (left: {left}, right: {right})"
// unless left == right. Integers of different types compare by value.
template <class L, class R>
void check_eq(const L& left, const R& right, std::string_view what) {
  bool equal;
  if constexpr (std::is_integral_v<L> && std::is_integral_v<R>)
    equal = std::cmp_equal(left, right);
  else
    equal = left == right;
  if (!equal) fatal("{} (left: {}, right: {})", what, left, right);
}

// The fatal error of an index outside a list of a model object.
[[noreturn]] void index_out_of_bounds(std::size_t len, std::size_t index);

// Checked element access that raises the index fatal error.
template <class Vec>
decltype(auto) at(Vec& v, std::size_t index) {
  if (index >= v.size()) index_out_of_bounds(v.size(), index);
  return v[index];
}

}  // namespace lumra::base
