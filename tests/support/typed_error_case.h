// A table row for the typed errors (base/typed_error.h): how to raise one, its
// message, its chain of texts and its debug form.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumra::test {

struct TypedErrorCase {
  const char* name;
  std::function<base::Error()> make;  // the typed error raised through from_root
  std::string message;                // what() of the typed error
  std::vector<std::string> links;     // the message, then the inner error's texts (source_chain)
  std::string debug;
};

// Names the case in test listings instead of dumping its bytes.
inline void PrintTo(const TypedErrorCase& c, std::ostream* os) { *os << c.name; }

template <class T>
std::function<base::Error()> raise(std::function<T()> f) {
  return [f] { return base::Error::from_root(f()); };
}

template <class T>
std::vector<std::string> links_of(const T& root) {
  std::vector<std::string> links{root.message()};
  for (auto& link : root.source_chain()) links.push_back(link);
  return links;
}

// The checks every case passes: `debug` and `links` are what the test's root
// lookup gives for the raised error.
inline void expect_typed_error(const TypedErrorCase& c, const std::function<std::string(const base::Error&)>& debug,
                               const std::function<std::vector<std::string>(const base::Error&)>& links) {
  const base::Error e = c.make();
  EXPECT_EQ(debug(e), c.debug);
  EXPECT_EQ(links(e), c.links);
  // The inner error's text is part of the message and is not repeated as a link.
  EXPECT_EQ(e.chain(), std::vector<std::string>{c.message});
  EXPECT_EQ(e.message(), c.message);
}

}  // namespace lumra::test
