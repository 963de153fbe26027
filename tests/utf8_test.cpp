/*
 * Checks is_valid_utf8 against a table of byte strings. It must accept the empty string and
 * well-formed sequences of one to four bytes, and reject truncated sequences, stray continuation
 * bytes, overlong forms, encoded surrogates and values past U+10FFFF.
 */
#include "utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mossgrove {
namespace {

TEST(Utf8, WellFormedOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"plain", true},
                                         {"plain \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", true},
                                         {"\xe4\xbd\xa0\xe5\xa5\xbd", true},
                                         {"\xf0\x9f\x98\x80", true},
                                         {"\xff", false},
                                         {"\xc3", false},              // cut short
                                         {"\xe4\xbd", false},          // cut short
                                         {"a\x80", false},             // lone continuation byte
                                         {"\xc0\x80", false},          // overlong
                                         {"\xc0\xaf", false},          // overlong
                                         {"\xed\xa0\x80", false},      // surrogate
                                         {"\xf4\x90\x80\x80", false}}) {  // above U+10FFFF
    // Streaming c.bytes writes the raw bytes of a failing case into the failure message.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
  }
}

}  // namespace
}  // namespace mossgrove
