/*
 * Exercises the file_io helpers: quoting paths for messages, OS error text, replacing a file
 * through a temporary sibling path and a rename, reading only regular files, and moving a file
 * aside under a fresh name. Each test builds its files inside a TempHome directory. Each test then
 * checks both the value returned and what is left on disk. The replace_file tests plant a
 * permissive leftover, a symlink, a size limit or a non-empty directory to force a step to be
 * bypassed or to fail.
 */
#include "file_io.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // The text is the system message followed by the number in parentheses, with ENOENT giving 2
  // here.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(ReplaceFile, NewContentWithExactModeAndNoTemporaryFileLeft) {
  TempHome home;
  const fs::path file = home.path() / "state.json";
  write_all(file, "old");
  // A leftover temporary file that anyone may read must not pass its mode on.
  write_all(file_io::replacement_path(file), "leftover from a crash");
  ::chmod(file_io::replacement_path(file).c_str(), 0666);
  // The leftover was 0666, so an exact 0600 afterwards shows the mode was set on new content
  // rather than inherited.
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
    // The limit lasts only for this block, so the later reads of the file run without it; 64 bytes
    // against a limit of 8 makes the write fail with EFBIG.
    FileSizeLimit limit(8);
    outcome = file_io::replace_file(file, std::string(64, 'n'), 0600);
  }
  EXPECT_EQ(outcome.failed, file_io::ReplaceStep::Write);
  EXPECT_EQ(outcome.error, EFBIG);
  EXPECT_EQ(read_all(file), "the old content, complete");
  // Only the original name remains, so the partly written temporary file was removed after the
  // failure.
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"state.json"});
}

TEST(ReplaceFile, WritesThroughNoLinkPlantedAtTheTemporaryName) {
  TempHome home;
  const fs::path file = home.path() / "folder" / "state.json";
  const fs::path elsewhere = home.path() / "elsewhere";
  write_all(elsewhere, "not ours");
  ::chmod(elsewhere.c_str(), 0644);
  fs::create_directories(file.parent_path());
  // The temporary name is a symlink to a file outside the folder; replace_file must not write
  // through it.
  fs::create_symlink(elsewhere, file_io::replacement_path(file));
  ASSERT_TRUE(file_io::replace_file(file, "secret", 0600));
  EXPECT_EQ(read_all(elsewhere), "not ours");
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  // The result is a real file, not the planted link renamed into place.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(read_all(file), "secret");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(ReplaceFile, AFailedRenameLeavesNoTemporaryFile) {
  TempHome home;
  const fs::path file = home.path() / "state.json";
  // The target is a non-empty directory, so the final rename onto it fails with EISDIR after the
  // temporary file was written.
  write_all(file / "keep", "x");
  const auto outcome = file_io::replace_file(file, "secret", 0600);
  EXPECT_EQ(outcome.failed, file_io::ReplaceStep::Rename);
  EXPECT_EQ(outcome.error, EISDIR);
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(read_all(file / "keep"), "x");
}

TEST(ReadWholeFile, AnythingButARegularFileCannotBeReadAndNothingWaits) {
  TempHome home;
  const fs::path target = home.path() / "target.json";
  write_all(target, "{}");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int error;
  } cases[] = {
      {"a FIFO nobody writes", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, file_io::kNotRegularFile},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, file_io::kNotRegularFile},
      {"a link to a file", [&](const fs::path& p) { fs::create_symlink(target, p); }, ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home.path() / (std::string(c.name) + ".json");
    c.make(path);
    // The read runs on its own thread so that an open blocked on the FIFO shows up as a timeout
    // instead of hanging the whole test.
    auto read = std::async(std::launch::async, [&] {
      std::string text = "untouched";
      const int err = file_io::read_whole_file(path, text);
      return std::make_pair(err, text);
    });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Lets a reader stuck in open go, so that the failure ends.
      ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << "the read waited";
    }
    const auto [err, text] = read.get();
    EXPECT_EQ(err, c.error);
    // On every failure the output string must keep its prior contents.
    EXPECT_EQ(text, "untouched");
  }
  EXPECT_EQ(os_error_text(file_io::kNotRegularFile), "not a regular file");
}

TEST(SetAside, KeepsTheFileUnderAFreeNameOfItsOwnAndReplacesNothing) {
  TempHome home;
  const fs::path file = home.path() / "config.json";
  std::vector<fs::path> kept;
  // Three rounds rewrite the same name, so each set_aside must pick a name not yet taken; the
  // optional second number in the pattern allows for a clash on the first.
  for (const char* bytes : {"first", "second", "third"}) {
    write_all(file, bytes);
    fs::path aside;
    ASSERT_EQ(file_io::set_aside(file, aside), 0);
    EXPECT_TRUE(std::regex_match(aside.filename().string(), std::regex(R"(config\.rejected-[0-9]+(-[0-9]+)?\.json)")))
        << aside;
    EXPECT_EQ(aside.parent_path(), home.path());
    EXPECT_EQ(read_all(aside), bytes);
    kept.push_back(aside);
  }
  // The original name is gone, so the file was moved, not copied.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_EQ(read_all(kept[0]), "first");
  EXPECT_EQ(read_all(kept[1]), "second");
  fs::path aside;
  // With nothing left at the name, set_aside reports ENOENT.
  EXPECT_EQ(file_io::set_aside(file, aside), ENOENT);
}

}  // namespace
}  // namespace mossgrove
