// Helpers for tests that expect a fatal error with a given text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/error.h"

// Declared here so that the header does not depend on what was included before it.
namespace lumra::kaldi {}

namespace lumra::test {

using namespace lumra::kaldi;

// Runs `fn` and returns the text of the base::Fatal it throws; fails the test
// (and returns "") when it throws nothing or something else.
template <class F>
std::string fatal_text(F&& fn) {
  try {
    fn();
  } catch (const base::Fatal& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected base::Fatal, got another exception: " << e.what();
    return {};
  }
  ADD_FAILURE() << "expected base::Fatal, nothing was thrown";
  return {};
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace lumra::test

// The fatal error's text equals `text` exactly.
#define EXPECT_FATAL(stmt, text) EXPECT_EQ(::lumra::test::fatal_text([&] { (void)(stmt); }), (text))
// The fatal error's text starts with `prefix` (messages that also report values).
#define EXPECT_FATAL_PREFIX(stmt, prefix)                                             \
  do {                                                                                \
    const std::string fatal_text_ = ::lumra::test::fatal_text([&] { (void)(stmt); }); \
    EXPECT_TRUE(::lumra::test::starts_with(fatal_text_, (prefix))) << fatal_text_;    \
  } while (0)
