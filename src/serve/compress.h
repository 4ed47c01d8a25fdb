// Response compression of the JSON routes: Brotli or gzip, chosen from the
// request's Accept-Encoding.
#pragma once

#include <string>
#include <string_view>

namespace lumra::serve {

enum class Coding { Identity, Gzip, Brotli };

// The best coding the client accepts (q-values honoured, "*" covering codings not
// named; Brotli before gzip on equal weight), or Identity.
Coding choose_coding(std::string_view accept_encoding);

// Bodies shorter than this are sent as they are.
inline constexpr std::size_t kMinCompressBytes = 1024;

std::string gzip_compress(std::string_view data);
std::string brotli_compress(std::string_view data);

}  // namespace lumra::serve
