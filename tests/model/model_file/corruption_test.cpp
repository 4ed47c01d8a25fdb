// Damaged and hostile model files: every truncation, every byte flipped, a huge
// number written at every offset, crafted deep trees and random mutations. Each
// must either read into a consistent bundle that the rest of the system can use,
// or fail with a ModelFileError; never crash, overflow the stack or allocate
// without bound. Meant to run under AddressSanitizer and UndefinedBehaviorSanitizer
// too, so the file is kept small and every loop is bounded.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rng.h"
#include "model/errors.h"
#include "model/model_file/codec.h"
#include "model/model_file/encoding.h"
#include "model/model_file/model_file.h"
#include "model_file_fixture.h"
#include "support/memory_limit.h"

namespace lumra::test {

using namespace lumra::kaldi;
using namespace lumra::model;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Uses a bundle the way alignment does: every transition id and state through the
// transition model's queries, the tree for every phone and pdf class, the packed
// scoring form, copies and re-encoding. Returns the first problem found (a
// broken invariant throws base::Fatal, which the caller reports too).
std::optional<std::string> exercise(const ModelBundle& b) {
  const TransitionModel& tm = b.transition_model;
  const std::size_t num_pdfs = b.am.num_pdfs();
  for (std::uint32_t id = 1; id <= tm.num_transition_ids(); ++id) {
    if (tm.transition_id_to_pdf(id) >= num_pdfs) return "transition id " + std::to_string(id) + " has a bad pdf";
    tm.transition_id_to_phone(id);
    tm.transition_id_to_hmm_state(id);
    tm.transition_id_to_transition_index(id);
    tm.is_self_loop(id);
    tm.is_final(id);
    tm.transition_log_prob(id);
  }
  for (std::uint32_t s = 1; s <= tm.num_transition_states(); ++s) {
    if (auto id = tm.self_loop_of(s); id && *id > tm.num_transition_ids()) return std::string("bad self-loop id");
    tm.transition_state_to_pdf_class(s);
    tm.non_self_loop_log_prob(s);
    if (tm.tuple_to_transition_state(tm.transition_state_to_tuple(s)) != s) return std::string("tuple lookup");
  }
  tm.pdfs_for_phones(b.silence_phones);
  const ContextDependency& ctx = b.context_dependency;
  std::vector<std::uint32_t> window(ctx.context_width());
  for (std::uint32_t p : b.topology.phones()) {
    std::fill(window.begin(), window.end(), p);
    for (std::size_t c = 0; c < b.topology.num_pdf_classes(p); ++c)
      if (auto pdf = ctx.compute(window, static_cast<std::int32_t>(c)); pdf && *pdf >= num_pdfs)
        return std::string("the tree answers a bad pdf");
  }
  std::vector<std::uint32_t> answers;
  ctx.to_pdf().multi_map({}, answers);
  for (auto a : answers)
    if (a >= num_pdfs) return std::string("the tree can answer a bad pdf");
  if (b.am.packed_model()->offsets.size() != num_pdfs + 1) return std::string("packed offsets");
  if (b.alignment_model) b.alignment_model->packed_model();
  // Parameters may be NaN after a flip, so copies are compared by their bytes.
  const ModelBundle copy = b;
  if (ModelFile::to_bytes(copy) != ModelFile::to_bytes(b)) return std::string("a copy encodes differently");
  return std::nullopt;
}

enum class Outcome { Read, Truncated, Header, Decode, Other };

// Reads `data`; a bundle that comes out is exercised. Anything thrown other than
// a ModelFileError naming the file is reported through `fail`.
Outcome read_clean(const std::string& data, const std::string& what,
                   const std::function<void(const std::string&)>& fail) {
  try {
    const ModelBundle b = ModelFile::from_bytes(data, "m.lumra");
    if (auto problem = exercise(b)) {
      fail(what + ": read, but " + *problem);
      return Outcome::Other;
    }
    return Outcome::Read;
  } catch (const base::Error& e) {
    const auto* root = e.root_as<ModelFileError>();
    if (!root) {
      fail(what + ": error without a ModelFileError: " + e.what());
      return Outcome::Other;
    }
    if (e.message().find("m.lumra") == std::string::npos) fail(what + ": no file name: " + e.what());
    if (root->kind() == ModelFileError::Kind::Truncated) return Outcome::Truncated;
    if (root->kind() == ModelFileError::Kind::Decode) return Outcome::Decode;
    if (root->kind() == ModelFileError::Kind::BadMagic || root->kind() == ModelFileError::Kind::VersionMismatch)
      return Outcome::Header;
    fail(what + ": unexpected " + root->debug());
  } catch (const std::exception& e) {
    fail(what + ": " + typeid(e).name() + ": " + e.what());
  }
  return Outcome::Other;
}

Outcome read_clean(const std::string& data, const std::string& what) {
  return read_clean(data, what, [](const std::string& m) { ADD_FAILURE() << m; });
}

// read_clean for a child process: failures are printed, and the first one ends it.
bool child_read_clean(const std::string& data, const std::string& what) {
  bool ok = true;
  const Outcome got = read_clean(data, what, [&](const std::string& m) {
    std::fprintf(stderr, "%s\n", m.c_str());
    ok = false;
  });
  return ok && got != Outcome::Other;
}

constexpr std::size_t kMemoryLimit = 64u << 20;

class ModelFileCorruption : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bundle_ = new ModelBundle(make_sample_bundle({.num_base_phones = 1,
                                                  .num_pdfs = 26,
                                                  .total_gauss = 40,
                                                  .num_ceps = 3,
                                                  .speaker_adapted = true,
                                                  .pron_probs = true}));
    file_ = new std::string(ModelFile::to_bytes(*bundle_));
  }
  static void TearDownTestSuite() {
    delete bundle_;
    delete file_;
  }
  static inline ModelBundle* bundle_ = nullptr;
  static inline std::string* file_ = nullptr;
};

TEST_F(ModelFileCorruption, SampleIsSmallAndReads) {
  EXPECT_LT(file_->size(), 12000u);
  EXPECT_EQ(read_clean(*file_, "intact"), Outcome::Read);
  // The memory limit of the sweeps below catches an allocation out of proportion.
  if (kLimitAddressSpace) {
    EXPECT_FALSE(run_with_memory_limit(kMemoryLimit, [] { return std::vector<char>(2 * kMemoryLimit).size() > 0; }));
  }
}

TEST_F(ModelFileCorruption, EveryTruncation) {
  for (std::size_t n = 0; n < file_->size(); ++n) {
    const Outcome got = read_clean(file_->substr(0, n), "truncated at " + std::to_string(n));
    EXPECT_EQ(got, n < ModelFile::kHeaderBytes ? Outcome::Truncated : Outcome::Decode) << n;
  }
}

TEST_F(ModelFileCorruption, EveryByteFlipped) {
  std::size_t read = 0;
  for (std::size_t i = 0; i < file_->size(); ++i)
    for (int mask : {0x01, 0xFF}) {
      std::string data = *file_;
      data[i] = static_cast<char>(data[i] ^ mask);
      const Outcome got = read_clean(data, "byte " + std::to_string(i) + " ^ " + std::to_string(mask));
      ASSERT_NE(got, Outcome::Other);
      read += got == Outcome::Read;
    }
  // Most flips land in parameters and read; the structural ones are refused.
  EXPECT_GT(read, file_->size());
}

TEST_F(ModelFileCorruption, HugeNumberAtEveryOffset) {
  const std::string huge = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  const std::string big = bytes({0xFF, 0xFF, 0xFF, 0x7F});  // 2^28 - 1
  EXPECT_TRUE(run_with_memory_limit(kMemoryLimit, [&] {
    for (std::size_t i = ModelFile::kHeaderBytes; i < file_->size(); ++i)
      for (const std::string* value : {&huge, &big}) {
        std::string data = *file_;
        data.replace(i, 1, *value);
        if (!child_read_clean(data, "number at " + std::to_string(i))) return false;
      }
    return true;
  }));
}

// The tree of the sample replaced by a chain of `depth` nested nodes.
std::string with_tree(const std::string& file, const ModelBundle& b, const std::string& tree) {
  codec::Writer w;
  encoding::put_event_map(w, b.context_dependency.to_pdf());
  const std::string old = w.take();
  const auto at = file.find(old);
  EXPECT_NE(at, std::string::npos);
  std::string out = file;
  out.replace(at, old.size(), tree);
  return out;
}

std::string table_chain(std::size_t depth) {
  std::string t;
  for (std::size_t i = 1; i < depth; ++i) t += bytes({1, 0, 1, 1});  // Table key 0, one present child
  return t + bytes({0, 0});                                          // Constant 0
}

std::string split_chain(std::size_t depth) {
  std::string t;
  for (std::size_t i = 1; i < depth; ++i) t += bytes({2, 0, 0});  // Split key 0, empty yes-set, then yes
  t += bytes({0, 0});
  for (std::size_t i = 1; i < depth; ++i) t += bytes({0, 1});  // each no branch: Constant 1
  return t;
}

TEST_F(ModelFileCorruption, DeepTrees) {
  const std::string too_deep = "failed to decode m.lumra: event map nested deeper than 1000 levels";
  for (auto chain : {table_chain, split_chain}) {
    // At the bound the tree reads, and every recursive walk of it is safe.
    const std::string at_bound = with_tree(*file_, *bundle_, chain(kMaxEventMapDepth));
    EXPECT_EQ(read_clean(at_bound, "depth 1000"), Outcome::Read);
    const ModelBundle b = ModelFile::from_bytes(at_bound, "m.lumra");
    const EventMap copy = b.context_dependency.to_pdf();
    EXPECT_TRUE(copy == b.context_dependency.to_pdf());
    EXPECT_TRUE(copy.map({{0, 0}}).has_value());

    for (std::size_t depth : {kMaxEventMapDepth + 1, std::size_t(200000)}) {
      try {
        ModelFile::from_bytes(with_tree(*file_, *bundle_, chain(depth)), "m.lumra");
        ADD_FAILURE() << "depth " << depth << " read";
      } catch (const base::Error& e) {
        EXPECT_EQ(e.chain().front(), too_deep);
      }
    }
  }
}

TEST_F(ModelFileCorruption, NestedTablesClaimingHugeCounts) {
  // Every level claims far more children than the file holds; nothing may be
  // reserved for them ahead of the data.
  std::string t;
  for (int i = 0; i < 900; ++i) t += bytes({1, 0, 0xFF, 0xFF, 0x03, 1});  // Table key 0, 65535 children, first present
  t += bytes({0, 0});
  const std::string data = with_tree(*file_, *bundle_, t);
  EXPECT_TRUE(run_with_memory_limit(kMemoryLimit, [&] {
    return read_clean(data, "nested claims", [](const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); }) ==
           Outcome::Decode;
  }));
}

TEST_F(ModelFileCorruption, RandomMutations) {
  EXPECT_TRUE(run_with_memory_limit(kMemoryLimit, [&] {
    auto rng = base::Xoshiro256pp::from_seed(20240611);
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng.next() % n); };
    for (int iter = 0; iter < 3000; ++iter) {
      std::string data = *file_;
      const int edits = 1 + static_cast<int>(below(4));
      for (int e = 0; e < edits && data.size() > ModelFile::kHeaderBytes + 1; ++e) {
        const std::size_t at = ModelFile::kHeaderBytes + below(data.size() - ModelFile::kHeaderBytes);
        switch (below(5)) {
          case 0:  // overwrite a few bytes
            for (std::size_t k = at; k < std::min(data.size(), at + 1 + below(8)); ++k)
              data[k] = static_cast<char>(rng.next());
            break;
          case 1:  // insert a few bytes
            data.insert(at, std::string(1 + below(8), static_cast<char>(rng.next())));
            break;
          case 2:  // delete a range
            data.erase(at, 1 + below(16));
            break;
          case 3: {  // duplicate a range elsewhere
            const std::size_t from = ModelFile::kHeaderBytes + below(data.size() - ModelFile::kHeaderBytes);
            data.insert(at, data.substr(from, 1 + below(32)));
            break;
          }
          default:  // a varint-looking run of continuation bytes
            data.insert(at, std::string(1 + below(12), static_cast<char>(0x80 | rng.next())));
            break;
        }
      }
      if (!child_read_clean(data, "mutation " + std::to_string(iter))) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace lumra::test
