// Damaged and hostile MFA models: zip bombs, forged member sizes, deep trees,
// huge counts, every truncation of every member and of the archive, and random
// mutations. Each must import into a consistent bundle or fail with an
// MfaImportError naming the model or the member; never crash, overflow the
// stack, hang or allocate without bound. The sweeps run in a child process
// whose address space may grow by at most 1 GB.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/rng.h"
#include "model/errors.h"
#include "model/mfa_fixture.h"
#include "model/mfa_import.h"
#include "model/model_file/model_file.h"
#include "support/memory_limit.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::kaldi;
using namespace lumra::model;

constexpr std::size_t kMemoryLimit = std::size_t(1) << 30;

enum class Outcome { Imported, Refused, Other };

// Imports `path`; a failure must be an MfaImportError whose text names the
// model or one of its members. Problems are printed and reported as Other.
Outcome import_clean(const std::filesystem::path& path, const std::string& what, const MfaImportLimits& limits = {}) {
  try {
    const MfaImport got = import_mfa_model(path, limits);
    if (auto problem = find_inconsistency(got.bundle)) {
      std::fprintf(stderr, "%s: imported an inconsistent bundle: %s\n", what.c_str(), problem->c_str());
      return Outcome::Other;
    }
    // The bundle is usable like any model: it encodes and reads back.
    ModelFile::from_bytes(ModelFile::to_bytes(got.bundle), "m");
    return Outcome::Imported;
  } catch (const base::Error& e) {
    if (!e.root_as<MfaImportError>()) {
      std::fprintf(stderr, "%s: not an MfaImportError: %s\n", what.c_str(), e.what());
      return Outcome::Other;
    }
    return Outcome::Refused;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s: %s\n", what.c_str(), typeid(e).name(), e.what());
    return Outcome::Other;
  }
}

std::string import_message(const std::filesystem::path& path, const MfaImportLimits& limits = {}) {
  try {
    import_mfa_model(path, limits);
  } catch (const base::Error& e) {
    return e.chain().front();
  }
  return "imported";
}

// A small model with every optional member, so that each member is swept.
ModelBundle hostile_sample() {
  return mfa_sample({.num_base_phones = 1,
                     .num_pdfs = 12,
                     .total_gauss = 14,
                     .pipeline = Pipeline::Lda,
                     .num_ceps = 2,
                     .lda_dim = 3,
                     .speaker_adapted = true});
}

// Sets the declared (uncompressed) size of the archive entry `name` in both
// its local header and its central-directory record.
void forge_size(std::string& zip, const std::string& name, std::uint32_t size) {
  auto patch = [&](const char* sig, std::size_t name_at, std::size_t size_at) {
    for (std::size_t at = zip.find(sig, 0, 4); at != std::string::npos; at = zip.find(sig, at + 1, 4)) {
      if (zip.compare(at + name_at, name.size(), name) != 0) continue;
      std::memcpy(zip.data() + at + size_at, &size, 4);
      return true;
    }
    return false;
  };
  ASSERT_TRUE(patch("PK\x03\x04", 30, 22));
  ASSERT_TRUE(patch("PK\x01\x02", 46, 24));
}

class MfaHostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bundle_ = new ModelBundle(hostile_sample());
    members_ = new Members(mfa_members(*bundle_));
  }
  static void TearDownTestSuite() {
    delete bundle_;
    delete members_;
  }
  static inline ModelBundle* bundle_ = nullptr;
  static inline Members* members_ = nullptr;
  // The sweeps write thousands of small files: in memory when possible.
  static std::filesystem::path scratch_base() {
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                         : std::filesystem::temp_directory_path();
  }
  TempDir tmp_{scratch_base()};
};

// A directory holding the sample's members, in which one member at a time is
// replaced and then restored.
class MemberSwap {
 public:
  MemberSwap(const std::filesystem::path& dir, const Members& members) : dir_(dir), members_(members) {
    write_dir(dir, members);
  }
  // Imports the model with `name` holding `bytes`; the member is restored after.
  Outcome import_with(const std::string& name, const std::string& bytes, const std::string& what) {
    write_whole(dir_ / name, bytes);
    const Outcome got = import_clean(dir_, what);
    write_whole(dir_ / name, member(members_, name));
    return got;
  }

 private:
  std::filesystem::path dir_;
  Members members_;
};

TEST_F(MfaHostile, SampleIsSmallAndImports) {
  std::size_t total = 0;
  for (const auto& [name, bytes] : *members_) total += bytes.size();
  EXPECT_LT(total, 12000u);
  EXPECT_EQ(members_->size(), 6u);
  write_dir(tmp_ / "m", *members_);
  EXPECT_EQ(import_clean(tmp_ / "m", "intact"), Outcome::Imported);
  // The limit of the sweeps catches an allocation out of proportion.
  if (kLimitAddressSpace) {
    EXPECT_FALSE(run_with_memory_limit(kMemoryLimit, [] { return std::vector<char>(2 * kMemoryLimit).size() > 0; }));
  }
}

TEST_F(MfaHostile, ZipBombsAndForgedSizes) {
  Members m = *members_;
  const std::string zero_mib(1 << 20, '\0');
  EXPECT_TRUE(run_with_memory_limit(kMemoryLimit, [&] {
    bool ok = true;
    auto expect = [&](const std::string& got, const std::string& want) {
      if (got == want) return;
      std::fprintf(stderr, "got  %s\nwant %s\n", got.c_str(), want.c_str());
      ok = false;
    };
    const MfaImportLimits small{.member_bytes = 1 << 20, .total_bytes = 3 << 19};
    // A member that inflates far beyond the cap, its size declared honestly.
    Members bomb = m;
    member(bomb, "tree") = std::string(std::size_t(64) << 20, '\0');
    const auto bomb_zip = tmp_ / "bomb.zip";
    write_zip(bomb_zip, bomb, "", ZIP_CM_DEFLATE, 1);
    expect(import_message(bomb_zip, small),
           "i/o error on tree: member of 67108864 bytes is larger than the limit of 1048576 bytes");
    // The same size declared on a small member, with the default caps.
    std::string zip_bytes;
    {
      write_zip(tmp_ / "forged.zip", m);
      zip_bytes = read_bytes(tmp_ / "forged.zip");
      forge_size(zip_bytes, "tree", 0xF0000000u);
      write_whole(tmp_ / "forged.zip", zip_bytes);
    }
    expect(import_message(tmp_ / "forged.zip"),
           "i/o error on tree: member of 4026531840 bytes is larger than the limit of 268435456 bytes");
    // A member whose data runs past its declared size.
    Members large = m;
    member(large, "final.mdl") += zero_mib;
    write_zip(tmp_ / "short.zip", large, "model/");
    zip_bytes = read_bytes(tmp_ / "short.zip");
    forge_size(zip_bytes, "model/final.mdl", 100);
    write_whole(tmp_ / "short.zip", zip_bytes);
    expect(import_message(tmp_ / "short.zip"),
           "i/o error on model/final.mdl: member holds more data than its declared 100 bytes");
    // Members each under the cap that together exceed the total.
    Members many = m;
    member(many, "final.mdl") += zero_mib.substr(0, 900000);
    member(many, "final.alimdl") += zero_mib.substr(0, 900000);
    write_zip(tmp_ / "many.zip", many);
    expect(import_message(tmp_ / "many.zip", small),
           "i/o error on final.alimdl: the members read exceed the limit of 1572864 bytes in total");
    // The same caps on an unpacked directory.
    write_dir(tmp_ / "bigdir", bomb);
    expect(import_message(tmp_ / "bigdir", small),
           "i/o error on " + (tmp_ / "bigdir" / "tree").string() +
               ": member of 67108864 bytes is larger than the limit of 1048576 bytes");
    return ok;
  }));
}

TEST_F(MfaHostile, DeepTreesAndHugeCounts) {
  auto tree_with = [](const std::function<void(KaldiWriter&)>& map) {
    KaldiWriter w;
    w.header().token("ContextDependency").int32(3).int32(1).token("ToPdf");
    map(w);
    w.token("EndContextDependency");
    return w.take();
  };
  const std::vector<std::pair<std::string, std::string>> trees = {
      {"deep tables", tree_with([](KaldiWriter& w) {
         for (int i = 0; i < 200000; ++i) w.token("TE").int32(0).uint32(1).token("(");
       })},
      {"deep splits", tree_with([](KaldiWriter& w) {
         for (int i = 0; i < 200000; ++i) w.token("SE").int32(0).int_vector(std::vector<int>{1}).token("{");
       })},
      {"huge tables", tree_with([](KaldiWriter& w) {
         for (int i = 0; i < 900; ++i) w.token("TE").int32(0).uint32(0xFFFFFFFFu).token("(");
         w.token("CE").int32(0);
       })},
  };
  EXPECT_TRUE(run_with_memory_limit(kMemoryLimit, [&] {
    bool ok = true;
    for (const auto& [name, tree] : trees) {
      Members m = *members_;
      member(m, "tree") = tree;
      write_dir(tmp_ / name, m);
      const std::string got = import_message(tmp_ / name);
      if (!got.starts_with("failed to parse tree: at offset ")) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), got.c_str());
        ok = false;
      }
    }
    // A huge number written over every 4 bytes of each Kaldi member.
    MemberSwap swap(tmp_ / "huge", *members_);
    for (const char* name : {"tree", "final.mdl", "lda.mat"}) {
      const std::string& original = member(*members_, name);
      for (std::size_t i = 2; i + 4 <= original.size(); ++i)
        for (std::uint32_t v : {0x7FFFFFFFu, 0xFFFFFFFFu, 0x00100000u}) {
          std::string data = original;
          std::memcpy(data.data() + i, &v, 4);
          if (swap.import_with(name, data, std::string(name) + " at " + std::to_string(i)) == Outcome::Other)
            return false;
        }
    }
    return ok;
  }));
}

// Phones, entries and tree sizes that are each modest on disk but whose product
// would make the rebuild run for minutes are refused up front.
TEST_F(MfaHostile, RebuildTooLarge) {
  Members m = *members_;
  KaldiWriter t;
  t.header().token("ContextDependency").int32(1).int32(0).token("ToPdf").token("TE").int32(0).uint32(200001).token("(");
  for (int i = 0; i < 200001; ++i) t.token("CE").int32(0);
  t.token(")").token("EndContextDependency");
  member(m, "tree") = t.take();
  Topology topo;
  topo.entries.push_back({{}, {{0, {{0, 0.5f}, {1, 0.5f}}}, {-1, {}}}});
  for (std::uint32_t p = 1; p <= 5000; ++p) topo.entries[0].phones.push_back(p);
  KaldiWriter w;
  w.header();
  write_transition_model(w, topo, {}, std::vector<float>{0.0f});
  write_am(w, bundle_->am);
  member(m, "final.mdl") = w.take();
  write_dir(tmp_ / "large", m);
  EXPECT_EQ(import_message(tmp_ / "large"),
            "the imported tree and topology do not agree with final.mdl: the tree and topology are too large to "
            "rebuild: 5000 phones in 1 topology entries, 5000 pdf-class lookups in a tree of 200002 nodes, 0 tuples");
}

TEST_F(MfaHostile, EveryTruncationOfEveryMember) {
  EXPECT_TRUE(run_with_memory_limit(kMemoryLimit, [&] {
    MemberSwap swap(tmp_ / "t", *members_);
    for (const auto& [name, bytes] : *members_) {
      std::size_t imported = 0;
      for (std::size_t n = 0; n < bytes.size(); ++n) {
        const Outcome got = swap.import_with(name, bytes.substr(0, n), name + " cut at " + std::to_string(n));
        if (got == Outcome::Other) return false;
        imported += got == Outcome::Imported;
      }
      // Only the last bytes (a final space or line feed) can go unnoticed.
      if (imported > 2 && name != "meta.json") {
        std::fprintf(stderr, "%s: %zu truncations imported\n", name.c_str(), imported);
        return false;
      }
    }
    // And the archive itself, cut anywhere.
    write_zip(tmp_ / "whole.zip", *members_);
    const std::string zip = read_bytes(tmp_ / "whole.zip");
    for (std::size_t n = 0; n < zip.size(); ++n) {
      write_whole(tmp_ / "cut.zip", zip.substr(0, n));
      if (import_clean(tmp_ / "cut.zip", "archive cut at " + std::to_string(n)) != Outcome::Refused) return false;
    }
    return true;
  }));
}

TEST_F(MfaHostile, RandomMutations) {
  EXPECT_TRUE(run_with_memory_limit(kMemoryLimit, [&] {
    auto rng = base::Xoshiro256pp::from_seed(20261214);
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng.next() % n); };
    MemberSwap swap(tmp_ / "r", *members_);
    for (int iter = 0; iter < 4000; ++iter) {
      const auto& [name, original] = (*members_)[below(members_->size())];
      std::string data = original;
      const int edits = 1 + static_cast<int>(below(4));
      for (int e = 0; e < edits && data.size() > 3; ++e) {
        const std::size_t at = 2 + below(data.size() - 2);
        switch (below(4)) {
          case 0:
            for (std::size_t k = at; k < std::min(data.size(), at + 1 + below(8)); ++k)
              data[k] = static_cast<char>(rng.next());
            break;
          case 1:
            data.insert(at, std::string(1 + below(8), static_cast<char>(rng.next())));
            break;
          case 2:
            data.erase(at, 1 + below(16));
            break;
          default: {
            const std::size_t from = below(data.size());
            data.insert(at, data.substr(from, 1 + below(32)));
          }
        }
      }
      if (swap.import_with(name, data, "mutation " + std::to_string(iter)) == Outcome::Other) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace lumra::test
