#include "file_io.h"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using testing::TempHome;
using testing::mode_of;
using testing::names_in;
using testing::read_all;
using testing::write_all;

TEST(QuotedPath, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_path("/tmp/a b"), "\"/tmp/a b\"");
  EXPECT_EQ(quoted_path("/tmp/a\"b\\c"), "\"/tmp/a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_path("/tmp/a\nb\tc\x01"), "\"/tmp/a\\nb\\tc\\u{1}\"");
}

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(ReplaceFile, NewContentWithExactModeAndNoTemporaryFileLeft) {
  TempHome home;
  const fs::path file = home.path() / "state.json";
  write_all(file, "old");
  // A leftover temporary file that anyone may read must not pass its mode on.
  write_all(file_io::replacement_path(file), "leftover from a crash");
  ::chmod(file_io::replacement_path(file).c_str(), 0666);
  ASSERT_TRUE(file_io::replace_file(file, "new content", 0600));
  EXPECT_EQ(read_all(file), "new content");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(file_io::replacement_path(file)));
}

TEST(ReplaceFile, WriteFailingMidwayLeavesTheOldFileWholeAndNoTemporaryFile) {
  TempHome home;
  const fs::path file = home.path() / "state.json";
  write_all(file, "the old content, complete");
  file_io::ReplaceOutcome outcome;
  {
    FileSizeLimit limit(8);
    outcome = file_io::replace_file(file, std::string(64, 'n'), 0600);
  }
  EXPECT_EQ(outcome.failed, file_io::ReplaceStep::Write);
  EXPECT_EQ(outcome.error, EFBIG);
  EXPECT_EQ(read_all(file), "the old content, complete");
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"state.json"});
}

TEST(ReplaceFile, WritesThroughNoLinkPlantedAtTheTemporaryName) {
  TempHome home;
  const fs::path file = home.path() / "folder" / "state.json";
  const fs::path elsewhere = home.path() / "elsewhere";
  write_all(elsewhere, "not ours");
  ::chmod(elsewhere.c_str(), 0644);
  fs::create_directories(file.parent_path());
  fs::create_symlink(elsewhere, file_io::replacement_path(file));
  ASSERT_TRUE(file_io::replace_file(file, "secret", 0600));
  EXPECT_EQ(read_all(elsewhere), "not ours");
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(read_all(file), "secret");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(ReplaceFile, AFailedRenameLeavesNoTemporaryFile) {
  TempHome home;
  const fs::path file = home.path() / "state.json";
  write_all(file / "keep", "x");
  const auto outcome = file_io::replace_file(file, "secret", 0600);
  EXPECT_EQ(outcome.failed, file_io::ReplaceStep::Rename);
  EXPECT_EQ(outcome.error, EISDIR);
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(read_all(file / "keep"), "x");
}

}  // namespace
}  // namespace mossgrove
