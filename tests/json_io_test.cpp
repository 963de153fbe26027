/*
 * Checks json_io's writers and parser. Free-form json objects are written with keys sorted by
 * their bytes at every depth, ordered_json keeps insertion order, and invalid UTF-8 makes writing
 * fail. parse_text returns errors as plain "… at line L column C" messages, with no library prefix
 * and no echo of the input.
 */
#include "json_io.h"

#include <gtest/gtest.h>

namespace mossgrove::json_io {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Byte order puts "B" (0x42) before "_" (0x5F), then the lowercase keys, and the two-byte UTF-8
// key last. The nested object inside the array is sorted too.
TEST(JsonWrite, FreeFormObjectsSortedByKeyBytesAtEveryLevel) {
  json v = json::parse(R"({"b":{"z":1,"a":[{"y":true,"x":null}]},"a":[],"B":{},"\u00e9":-3,"_":"s/"})");
  auto pretty = to_pretty(v);
  ASSERT_TRUE(pretty.ok());
  EXPECT_EQ(*pretty,
            "{\n"
            "  \"B\": {},\n"
            "  \"_\": \"s/\",\n"
            "  \"a\": [],\n"
            "  \"b\": {\n"
            "    \"a\": [\n"
            "      {\n"
            "        \"x\": null,\n"
            "        \"y\": true\n"
            "      }\n"
            "    ],\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"\xc3\xa9\": -3\n"
            "}");
  EXPECT_EQ(*to_compact(v), "{\"B\":{},\"_\":\"s/\",\"a\":[],\"b\":{\"a\":[{\"x\":null,\"y\":true}],\"z\":1},\"\xc3\xa9\":-3}");
}

TEST(JsonWrite, RecordsKeepDeclaredOrder) {
  ordered_json o;
  o["zeta"] = 1;
  o["alpha"] = ordered_json::array({1, "two"});
  EXPECT_EQ(*to_pretty(o), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1,\n    \"two\"\n  ]\n}");
  EXPECT_EQ(*to_compact(o), R"({"zeta":1,"alpha":[1,"two"]})");
}

TEST(JsonWrite, InvalidUtf8FailsInsteadOfWritingGarbage) {
  auto r = to_pretty(json(std::string("\xff")));
  EXPECT_FALSE(r.ok());
}

// Duplicate keys keep the last value. A leading byte-order mark is rejected at column 1. A
// newline-terminated input that stops early is reported at column 0 of the following line.
TEST(JsonParse, FreeFormValues) {
  struct Case {
    std::string text;
    std::string result;  // compact form, or "!" + error text
  };
  const Case cases[] = {
      {" {\"b\":1,\"a\":[1.5,-2,true]} \n", R"({"a":[1.5,-2,true],"b":1})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {"[]", "[]"},
      {"", "!EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "!expected value at line 1 column 1"},
      {"{} {}", "!trailing characters at line 1 column 4"},
      {"{\"a\":1,}", "!trailing comma at line 1 column 8"},
      {"[1,2,]", "!trailing comma at line 1 column 6"},
      {"{\"a\":", "!EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "!EOF while parsing an object at line 1 column 6"},
      {"{\n\"a\":1\n", "!EOF while parsing an object at line 3 column 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_text(c.text);
    if (c.result[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.result.substr(1)) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(r->dump(), c.result);
    }
  }
}

TEST(JsonParse, SyntaxFaultsCarryAPosition) {
  // Each text holds one syntax fault. The message must carry a position but no exception prefix,
  // no "last read" excerpt and no text copied from the string in the input.
  for (const char* text : {"{\"a\":tru}", "{\"a\" 1}", "[1 2]", "{1:2}", "\"a\x01\"", "nul", "01", "{\"token\":\"sk-secret\x02\"}"}) {
    auto r = parse_text(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("last read"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("sk-secret"), std::string::npos) << r.error();
  }
}

// 100000 nested arrays must produce an error instead of exhausting the stack. It falls at column
// 129, the 129th opening bracket, while 100 levels still parse.
TEST(JsonParse, DeepNestingIsRefusedNotCrashed) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = parse_text(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 129");
  EXPECT_TRUE(parse_text(std::string(100, '[') + std::string(100, ']')).ok());
}

}  // namespace
}  // namespace mossgrove::json_io
