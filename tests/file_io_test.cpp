#include "file_io.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace mossgrove {
namespace {

TEST(QuotedPath, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_path("/tmp/a b"), "\"/tmp/a b\"");
  EXPECT_EQ(quoted_path("/tmp/a\"b\\c"), "\"/tmp/a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_path("/tmp/a\nb\tc\x01"), "\"/tmp/a\\nb\\tc\\u{1}\"");
}

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mossgrove
