// Whole-file writes whose sync is deferred to one file-system sync.
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace lumra::test {
namespace {

using namespace lumra::base;

TEST(FilesSync, DeferredWritesAreWholeAndSyncedOnce) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) write_file_atomic(dir / "a/b.txt", "text " + std::to_string(i), Sync::Deferred);
  EXPECT_EQ(read_file(dir / "a/b.txt"), "text 2");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "a")) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary left behind
  EXPECT_NO_THROW(sync_filesystem(dir.path()));
  try {
    sync_filesystem(dir / "missing");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace lumra::test
