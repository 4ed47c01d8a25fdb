/*
 * Tests the shared base layer: seeded random generators, error chains and checks, log filtering
 * and capture, parallel helpers, matrix views and size checks, SIMD level selection, text
 * utilities, atomic file writes and descriptor ownership. Most tests are table-driven, feeding
 * each row to the function under test and comparing with the expected output. Disk tests work in a
 * fixed directory under the system temp path, removed first so leftovers from an earlier run do
 * not interfere. Log tests install a CaptureLog for their scope and read back the events it
 * records.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "base/cpu.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/matrix.h"
#include "base/parallel.h"
#include "base/rng.h"
#include "base/text.h"

namespace lumra::test {

using namespace lumra::base;

namespace {

// Fixed seeds make both generators fully deterministic, so exact outputs can be compared and any
// change to either algorithm shows up here.
TEST(Rng, ReferenceOutputs) {
  // Published reference values of both generators.
  SplitMix64 sm(0);
  const std::uint64_t sm_ref[] = {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL,
                                  0xf88bb8a8724c81ecULL};
  for (auto v : sm_ref) EXPECT_EQ(sm.next(), v);

  Xoshiro256pp x({1, 2, 3, 4});
  const std::uint64_t x_ref[] = {41943041ULL, 58720359ULL, 3588806011781223ULL, 3591011842654386ULL,
                                 9228616714210784205ULL};
  for (auto v : x_ref) EXPECT_EQ(x.next(), v);

  // Seeding takes the first four SplitMix64 outputs.
  auto seeded = Xoshiro256pp::from_seed(0);
  // from_seed(0) must give exactly the four SplitMix64(0) outputs listed above, in that order.
  EXPECT_EQ(seeded.state(), (Xoshiro256pp::State{sm_ref[0], sm_ref[1], sm_ref[2], sm_ref[3]}));
}

TEST(Rng, UniformAndNormal) {
  Xoshiro256pp a({1, 2, 3, 4}), b({1, 2, 3, 4});
  // uniform keeps the top 53 bits of one output (a shift by 11) and scales by 2^-53, giving a
  // value in [0, 1); here that is the first output of state {1, 2, 3, 4}.
  EXPECT_EQ(a.uniform(), static_cast<double>(41943041ULL >> 11) * 0x1.0p-53);
  b.next();
  // Box-Muller consumes two outputs per number.
  Xoshiro256pp c = Xoshiro256pp::from_seed(7), d = c;
  // d is a copy of c, so these two uniforms are exactly the draws c.normal() makes internally.
  const double u1 = d.uniform(), u2 = d.uniform();
  EXPECT_DOUBLE_EQ(c.normal(), std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2));
  // Matching next outputs show normal consumed exactly two outputs, no more and no fewer.
  EXPECT_EQ(c.next(), d.next());
  // Mean and variance of many draws.
  double s = 0, s2 = 0;
  // With 200000 draws the standard error of the mean is about 0.0022 and of the variance about
  // 0.0032, so the tolerances of 0.01 and 0.02 leave a wide margin.
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    const double g = c.normal();
    s += g;
    s2 += g * g;
  }
  EXPECT_NEAR(s / n, 0.0, 0.01);
  EXPECT_NEAR(s2 / n, 1.0, 0.02);
}

TEST(Error, ChainAndRoot) {
  struct Typed : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  try {
    // with_context adds its text outermost as the Error passes through, so the message reads outer
    // context, inner context, then root.
    with_context("reading TextGrid a.TextGrid", [] {
      Error e = Error::from_root(Typed("bad header"));
      e.add_context("line 3");
      throw e;
    });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "reading TextGrid a.TextGrid: line 3: bad header");
    ASSERT_NE(e.root_as<Typed>(), nullptr);
    EXPECT_STREQ(e.root_as<Typed>()->what(), "bad header");
  }
  try {
    // at checks bounds and raises Fatal rather than Error, giving both the length and the index.
    std::vector<int> v(3);
    (void)at(v, 5);
    FAIL();
  } catch (const Fatal& f) {
    EXPECT_STREQ(f.what(), "index out of bounds: the len is 3 but the index is 5");
  }
  check_eq(std::size_t{3}, 3, "same");
  try {
    // The right operand is printed as -1, as passed, not as an unsigned conversion.
    check_eq(std::size_t{3}, -1, "AccumDiagGmm::add: component count mismatch");
    FAIL();
  } catch (const Fatal& f) {
    EXPECT_STREQ(f.what(), "AccumDiagGmm::add: component count mismatch (left: 3, right: -1)");
  }
}

TEST(Log, FilterDirectivesSelectByTargetPrefix) {
  struct Case {
    const char* directives;
    log::Level level;
    const char* target;
    bool enabled;
  };
  // Rules fixed by this table: a bare level sets the default for every target; target=level
  // applies to targets under that prefix, matched as a whole path segment, so gmm covers gmm::mle
  // but not gmmx; the longest matching prefix wins; a bare target enables everything for it and
  // nothing else; levels ignore case and spaces are trimmed; empty input enables nothing.
  const Case cases[] = {
      {"warn", log::Level::Warn, "lumra_kaldi::gmm::mle", true},
      {"warn", log::Level::Info, "lumra_kaldi::gmm::mle", false},
      {"warn,lumra_kaldi::gmm=debug", log::Level::Debug, "lumra_kaldi::gmm::mle", true},
      {"warn,lumra_kaldi::gmm=debug", log::Level::Debug, "lumra_kaldi::gmmx", false},
      {"warn,lumra_kaldi::gmm=debug", log::Level::Debug, "lumra_io::corpus", false},
      {"debug,lumra_kaldi=error", log::Level::Warn, "lumra_kaldi::audio", false},
      {"debug,lumra_kaldi=error,lumra_kaldi::audio=info", log::Level::Info, "lumra_kaldi::audio", true},
      {"off", log::Level::Error, "lumra_io", false},
      {"lumra_train", log::Level::Trace, "lumra_train::pipeline", true},
      // Only what the directives allow passes.
      {"lumra_train", log::Level::Error, "lumra_io::corpus", false},
      {"lumra_io=info", log::Level::Warn, "lumra_kaldi::audio", false},
      {"lumra_io=info", log::Level::Info, "lumra_io::corpus", true},
      {"", log::Level::Error, "lumra_train::pipeline", false},
      {" , ,", log::Level::Error, "lumra_train::pipeline", false},
      {"WARN, lumra_io = debug", log::Level::Debug, "lumra_io::corpus", true},
      // A piece that does not parse: the single directive "warn".
      {"lumra_io=verbose", log::Level::Info, "lumra_io::corpus", false},
      {"lumra_io=verbose", log::Level::Warn, "lumra_kaldi::audio", true},
      {"=debug", log::Level::Warn, "lumra_kaldi::audio", true},
      {"lumra io", log::Level::Warn, "lumra_kaldi::audio", true},
      {"debug,lumra_io=info=x", log::Level::Debug, "lumra_kaldi::audio", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::Filter::parse(c.directives).enabled(c.level, c.target), c.enabled)
        << c.directives << " " << c.target;
  }
  // try_parse reports failure instead of falling back; empty text is a valid filter.
  EXPECT_TRUE(log::Filter::try_parse(""));
  EXPECT_FALSE(log::Filter::try_parse("lumra_io=loud"));

  // CaptureLog installs this filter and records every passing event for its lifetime.
  log::CaptureLog capture(log::Filter::parse("warn,lumra_kaldi::gmm=debug"));
  log::debug("lumra_kaldi::gmm::mle", "kept", {{"pdf", 3}, {"count", 1.5}});
  log::debug("lumra_io::corpus", "dropped");
  ASSERT_EQ(capture.events().size(), 1u);
  // Field values are kept as formatted text, so 1.5 reads back as "1.5".
  EXPECT_EQ(capture.events()[0].field("pdf"), "3");
  EXPECT_EQ(capture.events()[0].field("count"), "1.5");
}

// An overlay (a progress bar) gets every event that reaches the sink to print
// inside its own lock; filtered events never touch it.
TEST(Log, OverlayWrapsEverySinkWrite) {
  // Logs the calls made around each sink write, so the test can check the overlay is cleared
  // before and redrawn after every printed event.
  struct Recorder : log::Overlay {
    std::vector<std::string> calls;
    void print_above(const std::function<void()>& print) override {
      calls.push_back("clear");
      print();
      calls.push_back("redraw");
    }
  };
  auto overlay = std::make_shared<Recorder>();
  log::CaptureLog capture(log::Filter::parse("warn"));
  log::set_overlay(overlay);
  log::warn("t", "shown");
  log::debug("t", "filtered");
  EXPECT_EQ(overlay->calls, (std::vector<std::string>{"clear", "redraw"}));
  EXPECT_EQ(capture.events().size(), 1u);
  // Removing another overlay keeps this one; removing this one ends it.
  Recorder other;
  // Removing an overlay that is not installed leaves the current one in place, so the next warn
  // adds another clear/redraw pair, 4 calls in all.
  log::remove_overlay(&other);
  log::warn("t", "again");
  EXPECT_EQ(overlay->calls.size(), 4u);
  log::remove_overlay(overlay.get());
  log::warn("t", "plain");
  // After removal the count stays at 4 while the event is still captured, 3 in total.
  EXPECT_EQ(overlay->calls.size(), 4u);
  EXPECT_EQ(capture.events().size(), 3u);
}

// A value whose formatting is counted.
struct Counted {
  // Static counter so the test can see whether any field value was formatted anywhere.
  static inline int formatted = 0;
  int value = 0;
};

}  // namespace
}  // namespace lumra::test

// fmt formatter specialisation that bumps the counter, then formats the value as a plain int.
template <>
struct fmt::formatter<lumra::test::Counted> : fmt::formatter<int> {
  auto format(const lumra::test::Counted& c, fmt::format_context& ctx) const {
    ++lumra::test::Counted::formatted;
    return fmt::formatter<int>::format(c.value, ctx);
  }
};

namespace lumra::test {
namespace {

// An event the filter drops formats neither its fields nor its message, with a
// sink installed or without one; an event that passes formats each field once.
TEST(Log, FilteredEventsFormatNothing) {
  // Counts calls to the lazy message callable; a filtered event must never invoke it.
  int messages = 0;
  const auto message = [&] {
    ++messages;
    return std::string("built");
  };
  const auto log_both = [&](log::Level level, const char* target) {
    log::emit(level, target, message, {{"x", Counted{7}}});
    log::emit(level, target, "plain", {{"x", Counted{7}}});
  };
  Counted::formatted = 0;
  // With no sink installed, even an Error-level event builds nothing.
  log_both(log::Level::Error, "lumra_kaldi::gmm");  // no sink installed
  {
    log::CaptureLog capture(log::Filter::parse("warn,lumra_kaldi::gmm=debug"));
    log_both(log::Level::Trace, "lumra_kaldi::gmm::mle");  // above every directive
    // Debug is enabled only under lumra_kaldi::gmm; this target falls under the default warn, so
    // nothing is formatted.
    log_both(log::Level::Debug, "lumra_io::corpus");       // below another prefix's level only
    EXPECT_EQ(Counted::formatted, 0);
    EXPECT_EQ(messages, 0);
    EXPECT_TRUE(capture.events().empty());

    log_both(log::Level::Debug, "lumra_kaldi::gmm::mle");
    // Two passing events with one field each give 2 formats; only the first has a callable
    // message, so messages is 1.
    EXPECT_EQ(Counted::formatted, 2);
    EXPECT_EQ(messages, 1);
    ASSERT_EQ(capture.events().size(), 2u);
    EXPECT_EQ(capture.events()[0].message, "built");
    EXPECT_EQ(capture.events()[0].field("x"), "7");
    EXPECT_EQ(capture.events()[1].message, "plain");
  }
}

// 100003 items in chunks of 997 make 101 chunks, the last holding 303; the sums must match bit for
// bit whatever the thread count, so chunk results are combined in chunk order.
TEST(Parallel, DeterministicReduceIndependentOfThreads) {
  // Floating-point sums whose value depends on the order of addition.
  std::vector<double> xs(100003);
  auto rng = Xoshiro256pp::from_seed(1);
  // Magnitudes spread over twelve powers of ten make the total depend on the order of addition.
  for (auto& x : xs) x = rng.normal() * std::pow(10.0, static_cast<int>(rng.next() % 12) - 6);
  auto run = [&](std::size_t threads) {
    // ThreadLimit caps the worker count only while this call runs.
    ThreadLimit limit(threads);
    return *map_reduce_chunks<double>(
        xs.size(), 997,
        [&](std::size_t b, std::size_t e) {
          double s = 0;
          for (std::size_t i = b; i < e; ++i) s += xs[i];
          return s;
        },
        [](double& acc, double&& v) { acc += v; });
  };
  const double one = run(1);
  for (std::size_t t : {2u, 8u}) {
    const double many = run(t);
    // memcmp compares the bits, so even a last-place rounding difference fails.
    EXPECT_EQ(std::memcmp(&one, &many, sizeof one), 0);
  }
}

TEST(Parallel, FirstErrorStopsAndRethrows) {
  std::atomic<int> ran{0};
  EXPECT_THROW(parallel_for_each_index(100000,
                                       [&](std::size_t i) {
                                         ran++;
                                         // A throw at index 10 must stop further indices from
                                         // being scheduled and reach the caller with its own type.
                                         if (i == 10) throw Error("boom");
                                       }),
               Error);
  // Fewer than 100000 calls shows the loop stopped early; the exact count depends on scheduling.
  EXPECT_LT(ran.load(), 100000);
}

TEST(Matrix, Views) {
  // Row-major 3x3: rows {1, 2, 8}, {3, 4, 18}, {5, 6, 28}.
  MatrixF c(3, 3, std::vector<float>{1, 2, 8, 3, 4, 18, 5, 6, 28});
  // This block starts at row 1, column 1 and spans 2x2, as blk(0,0) = c(1,1) = 4 and blk(1,1) =
  // c(2,2) = 28 show; it views the parent's storage, so its stride is the parent row length, 3.
  auto blk = c.view().block(1, 2, 1, 2);
  EXPECT_EQ(blk(0, 0), 4);
  EXPECT_EQ(blk(1, 1), 28);
  EXPECT_EQ(blk.stride(), 3u);
  // Building a MatrixF from a view copies it into packed rows, dropping the parent stride.
  const MatrixF copy(blk);
  EXPECT_EQ(copy.vec(), (std::vector<float>{4, 18, 6, 28}));
}

TEST(Simd, LumraSimdCapsTheProcessorLevel) {
  using L = SimdLevel;
  struct Case {
    L cpu;
    const char* env;
    L want;
    bool warns;
  };
  // Unset or empty LUMRA_SIMD keeps the processor level; a known name can lower the level but
  // never raise it; names are case-sensitive, and an unknown one warns and keeps the processor
  // level.
  const Case cases[] = {
      {L::Avx512, nullptr, L::Avx512, false}, {L::Avx512, "", L::Avx512, false},   {L::Avx512, "avx2", L::Avx2, false},
      {L::Avx512, "plain", L::Plain, false},  {L::Avx2, "avx512", L::Avx2, false}, {L::Plain, "avx2", L::Plain, false},
      {L::Avx2, "AVX2", L::Avx2, true},       {L::Avx2, "sse", L::Avx2, true},
  };
  for (const Case& c : cases) {
    std::string warning;
    EXPECT_EQ(resolve_simd_level(c.cpu, c.env, &warning), c.want) << (c.env ? c.env : "unset");
    if (c.warns)
      EXPECT_EQ(warning, fmt::format("ignoring LUMRA_SIMD=\"{}\": expected avx512, avx2 or plain; using {}", c.env,
                                     simd_level_name(c.cpu)));
    else
      EXPECT_EQ(warning, "");
  }
  // The level in effect never exceeds what the processor supports.
  EXPECT_LE(simd_level(), cpu_simd_level());
}

// A shape whose element count wraps around is refused, not allocated small.
TEST(Matrix, ElementCountOverflowIsFatal) {
  // 4 * (2^62 + 13) wraps modulo 2^64 to 52, a small plausible size that must be refused rather
  // than allocated.
  const std::size_t huge = (std::size_t(1) << 62) + 13;
  EXPECT_THROW(MatrixF(4, huge), Fatal);
  MatrixF m(2, 2);
  // A refused resize leaves the matrix as it was.
  EXPECT_THROW(m.resize(huge, 8), Fatal);
  EXPECT_EQ(m.rows(), 2u);
  // Zero rows give a product of 0 with no overflow, so this shape is accepted.
  EXPECT_EQ(MatrixF(0, huge).size(), 0u);
  const std::size_t half = std::size_t(1) << 32;  // half * half wraps to 0
  // 2^32 * 2^32 wraps to 0, which would match the empty data vector if only the wrapped product
  // were checked.
  EXPECT_THROW(MatrixF(half, half, std::vector<float>{}), Fatal);
}

TEST(Text, DecodeByByteOrderMark) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // A UTF-8 mark is stripped, the two UTF-16 marks pick little- or big-endian decoding, and
  // unmarked bytes are read as UTF-8; each undecodable unit becomes U+FFFD.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xEF\xBB\xBFutf8", "utf8"},
      {std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},  // surrogate pair
      {std::string("\xFF\xFE\x00\xD8h\0", 6), "\xEF\xBF\xBDh"},          // lone surrogate
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(text::decode_bytes(c.bytes), c.expected);
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_TRUE(text::is_valid_utf8("plain ascii"));
  EXPECT_TRUE(text::is_valid_utf8("\xEF\xBF\xBD"));          // U+FFFD
  EXPECT_TRUE(text::is_valid_utf8("\xF4\x8F\xBF\xBF"));      // U+10FFFF
  EXPECT_TRUE(text::is_valid_utf8(std::string("a\0b", 3)));  // NUL is valid UTF-8
  EXPECT_FALSE(text::is_valid_utf8("\xE2\x82"));             // cut short
  EXPECT_FALSE(text::is_valid_utf8("\xE0\x80\x80"));         // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xFF"));
  EXPECT_FALSE(text::is_valid_utf8("\x80"));
  // The lossy decoder agrees: valid text comes back unchanged, invalid text does not.
  for (std::string_view s :
       {std::string_view("caf\xC3\xA9"), std::string_view("caf\xE9"), std::string_view("\xED\xA0\x80")})
    EXPECT_EQ(text::utf8_lossy(s) == s, text::is_valid_utf8(s)) << s;
}

TEST(Text, UnicodeHelpers) {
  // Takes code points, not bytes: ideographic space and NEL count as white space, zero-width space
  // does not.
  EXPECT_TRUE(text::is_white_space(0x3000));
  EXPECT_TRUE(text::is_white_space(0x85));
  EXPECT_FALSE(text::is_white_space(0x200B));
  // to_lower works on whole UTF-8 strings, and one character may become two code points, as with
  // İ.
  EXPECT_EQ(text::to_lower("ÀBÇ"), "àbç");
  EXPECT_EQ(text::to_lower("\xC4\xB0"), "i\xCC\x87");  // full lower-casing of İ
  EXPECT_EQ(text::trim("\xE3\x80\x80 a b\t"), "a b");
  // shortest prints the shortest text that reads back as the same value of the argument's type, so
  // 0.1f gives "0.1", not its double expansion.
  EXPECT_EQ(text::shortest(0.1), "0.1");
  EXPECT_EQ(text::shortest(0.1f), "0.1");
  EXPECT_EQ(text::shortest(3.0), "3");
  // number_text never uses exponent form, so 1e-7 is written out in full; NaN and infinities get
  // fixed spellings.
  EXPECT_EQ(text::number_text(20.0), "20");
  EXPECT_EQ(text::number_text(1e-7), "0.0000001");
  EXPECT_EQ(text::number_text(0.1f), "0.1");
  EXPECT_EQ(text::number_text(std::nan("")), "NaN");
  EXPECT_EQ(text::number_text(-HUGE_VAL), "-inf");
  EXPECT_EQ(text::os_error_text(2), "No such file or directory (os error 2)");
}

TEST(Text, CappedList) {
  using Names = std::vector<std::string>;
  // Up to five items are listed in full; beyond that the first five are followed by a count of the
  // rest. A second argument sets the cap, so 1 of 3 leaves "2 more".
  const std::pair<Names, const char*> table[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b", "c", "d", "e"}, "a, b, c, d, e"},
      {{"a", "b", "c", "d", "e", "f"}, "a, b, c, d, e, ... and 1 more"},
      {Names(1000, "x"), "x, x, x, x, x, ... and 995 more"},
  };
  for (const auto& [items, text] : table) EXPECT_EQ(text::capped_list(items), text);
  EXPECT_EQ(text::capped_list(Names{"a", "b", "c"}, 1), "a, ... and 2 more");
}

TEST(Text, DisplayWidth) {
  // Counts terminal columns: escape sequences take 0, wide characters 2, combining marks and
  // control characters 0, and an invalid byte counts as one replacement character.
  const std::pair<const char*, std::size_t> cases[] = {
      {"", 0},
      {"\x1b[2mabc\x1b[0m", 3},  // CSI sequences take no columns
      {"a\x1b]0;title\x07"
       "b",
       2},                       // nor does an OSC sequence up to BEL
      {"a\x1b]8;;x\x1b\\b", 2},  // or up to ESC backslash
      {"日本", 4},               // wide East Asian characters
      {"e\xcc\x81", 1},          // combining acute
      {"…", 1},
      {"a\tb\x7f\xc2\x85", 2},  // control characters, C1 included
      {"bad\xff", 4},           // invalid UTF-8 as U+FFFD
      {"\x1b", 0},              // an escape cut short at the end
  };
  for (const auto& [in, width] : cases) EXPECT_EQ(text::display_width(in), width) << in;
}

// The two escape sets agree on the named escapes and differ on what else is
// written as a code point.
TEST(Text, QuotedLiterals) {
  // Controls escapes only control characters; NonPrintable also escapes combining marks, format
  // characters and non-printing spaces. The line separator is escaped by both, the no-break space
  // only by NonPrintable.
  const struct {
    const char* in;
    const char* controls;
    const char* non_printable;
  } cases[] = {
      {"a\"b\\c\t\r\n", R"("a\"b\\c\t\r\n")", R"("a\"b\\c\t\r\n")"},
      {"\x01\x7f\xc2\x85", R"("\u{1}\u{7f}\u{85}")", R"("\u{1}\u{7f}\u{85}")"},
      {"e\xcc\x81", "\"e\xcc\x81\"", R"("e\u{301}")"},                 // combining acute accent
      {"zw\xe2\x80\x8bj", "\"zw\xe2\x80\x8bj\"", R"("zw\u{200b}j")"},  // format character
      {"\xe2\x80\xa8 \xc2\xa0",
       R"("\u{2028} )"
       "\xc2\xa0\"",
       R"("\u{2028} \u{a0}")"},
      {"bad\xff", "\"bad\xef\xbf\xbd\"", "\"bad\xef\xbf\xbd\""},  // invalid UTF-8 as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::quoted(c.in, text::QuoteEscapes::Controls), c.controls) << c.in;
    EXPECT_EQ(text::quoted(c.in, text::QuoteEscapes::NonPrintable), c.non_printable) << c.in;
  }
  // NUL is written as a backslash-zero escape rather than as a braced code point.
  EXPECT_EQ(text::quoted(std::string("a\0b", 3), text::QuoteEscapes::Controls), R"("a\0b")");
}

TEST(Files, AtomicWriteAndRead) {
  // Fixed directory, removed first so leftovers from an earlier run cannot affect the result.
  const auto dir = std::filesystem::temp_directory_path() / "lumra_base_files";
  std::filesystem::remove_all(dir);
  const auto path = dir / "a" / "b.txt";
  // The parent directory a/ does not exist yet, so write_file_atomic has to create it.
  write_file_atomic(path, "first");
  write_file_atomic(path, "second");
  EXPECT_EQ(read_file(path), "second");
  std::size_t n = 0;
  // After two writes only one regular file remains, so the temporary used for the replacement was
  // not left behind.
  for (auto& e : std::filesystem::directory_iterator(dir / "a")) n += e.is_regular_file();
  EXPECT_EQ(n, 1u);  // no temporary left behind
  // A name that nearly fills the 255-byte limit leaves no room for a longer
  // temporary name.
  const auto long_name = dir / "a" / (std::string(246, 'x') + ".TextGrid");
  // The name is 246 x's plus ".TextGrid", 255 bytes, exactly the limit.
  write_file_atomic(long_name, "long");
  EXPECT_EQ(read_file(long_name), "long");
  // The file gets the mode of any new file: 0666 less the umask.
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    std::filesystem::remove(path);
    // The umask is process-wide, so it is restored right after the write; 022 must give 0644 and
    // 002 must give 0664.
    const mode_t old = ::umask(mask);
    write_file_atomic(path, "third");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << mask;
  }
  // A file that is replaced keeps its permissions.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  write_file_atomic(path, "fifth");
  EXPECT_EQ(read_file(path), "fifth");
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  try {
    read_file(dir / "missing");
    FAIL();
  } catch (const Error& e) {
    // read_file reports only the OS text, with no path prefix.
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  }
  std::filesystem::remove_all(dir);
}

// The descriptor is closed exactly once, by its last owner.
TEST(Files, UniqueFdClosesOnce) {
  // fcntl(F_GETFD) fails on a closed descriptor, so it tells whether raw is still open without
  // changing it.
  const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = -1;
  {
    UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a.valid());
    raw = a.get();
    // The move leaves the source invalid, so its destructor cannot close the number a second time.
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    // Still open after two moves; only c, the last owner, closes it at the end of the scope.
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // close returns 0 on success and empties the handle; a second call does nothing and also returns
  // 0.
  EXPECT_EQ(d.close(), 0);
  EXPECT_FALSE(d.valid());
  EXPECT_EQ(d.close(), 0);  // closing nothing is not an error
  EXPECT_FALSE(UniqueFd(-1).valid());
}

// Only regular files are read by read_regular_file, and nothing waits on a pipe.
TEST(Files, ReadRegularFileRefusesOthers) {
  const auto dir = std::filesystem::temp_directory_path() / "lumra_base_regular";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Opening a FIFO with no writer for reading would block, so read_regular_file must refuse it
  // rather than wait.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  write_file_atomic(dir / "f", "bytes");
  EXPECT_EQ(read_regular_file(dir / "f"), "bytes");
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {"/dev/zero", "not a regular file"},
      {dir / "fifo", "not a regular file"},
      {dir, "Is a directory (os error 21)"},
      {dir / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& [path, message] : cases) {
    try {
      read_regular_file(path);
      ADD_FAILURE() << path;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message) << path;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumra::test
