/*
 * Tests the config store, each case in its own TempHome. It checks that AppConfig is written as
 * exact pretty and compact JSON text, and that a save goes through a temporary file renamed over
 * config.json in the state directory. Loading falls back to defaults: a missing file stays silent,
 * and an unparsable one logs a warning that carries the reader's position, captured through
 * ScopedRecords. It also covers reading provider settings from JSON arguments and choosing the
 * gateway port and token. Failure cases check the exact error text, that the earlier file is
 * untouched and that no temporary file remains.
 */
#include "config_store.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <climits>
#include <sys/stat.h>

#include "log_facade.h"
#include "paths.h"
#include "support/env_var.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/record_sink.h"
#include "support/temp_home.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::TempHome;
using testing::read_all;
using testing::write_all;
using testing::mode_of;
using testing::names_in;
using testing::ScopedRecords;


// The pretty form uses a two-space indent and ": " separators, with no trailing newline. Absent
// fields print as null rather than being left out.
const char* kDefaultsPretty =
    "{\n"
    "  \"provider\": null,\n"
    "  \"gateway\": {\n"
    "    \"port\": null,\n"
    "    \"auth\": {\n"
    "      \"token\": null\n"
    "    }\n"
    "  },\n"
    "  \"setupCompletedAt\": null\n"
    "}";

// Every optional field holds a value here, so each one is serialised. ErrorsCarryNoSecret looks
// for this key text and the start of this token.
AppConfig full_config() {
  AppConfig c;
  c.provider = ProviderConfig{"custom", "sk-secret", "m-1", "http://127.0.0.1:9/v1", "anthropic-compatible"};
  c.gateway.port = 9123;
  c.gateway.auth.token = "00112233445566778899aabbccddeeff";
  c.setup_completed_at = "2025-03-01T08:05:09.500+00:00";
  return c;
}

TEST(ConfigWrite, DefaultsBytes) {
  EXPECT_EQ(app_config_to_pretty(AppConfig{}), kDefaultsPretty);
  EXPECT_EQ(app_config_to_json(AppConfig{}),
            R"({"provider":null,"gateway":{"port":null,"auth":{"token":null}},"setupCompletedAt":null})");
}

// Keys come out in a fixed order that is not alphabetical: provider_type before api_key, and
// setupCompletedAt last at the top level.
TEST(ConfigWrite, PresentValuesBytes) {
  EXPECT_EQ(app_config_to_pretty(full_config()),
            "{\n"
            "  \"provider\": {\n"
            "    \"provider_type\": \"custom\",\n"
            "    \"api_key\": \"sk-secret\",\n"
            "    \"model\": \"m-1\",\n"
            "    \"base_url\": \"http://127.0.0.1:9/v1\",\n"
            "    \"api_type\": \"anthropic-compatible\"\n"
            "  },\n"
            "  \"gateway\": {\n"
            "    \"port\": 9123,\n"
            "    \"auth\": {\n"
            "      \"token\": \"00112233445566778899aabbccddeeff\"\n"
            "    }\n"
            "  },\n"
            "  \"setupCompletedAt\": \"2025-03-01T08:05:09.500+00:00\"\n"
            "}");
  // A provider with only the required type and key still writes model, base_url and api_type, each
  // as null.
  AppConfig c;
  c.provider = ProviderConfig{"deepseek", "k", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(app_config_to_json(c),
            R"({"provider":{"provider_type":"deepseek","api_key":"k","model":null,"base_url":null,)"
            R"("api_type":null},"gateway":{"port":null,"auth":{"token":null}},"setupCompletedAt":null})");
}

TEST(ConfigWrite, StringEscapes) {
  AppConfig c;
  c.setup_completed_at = std::string("q\" b\\ s/ \b\t\n\f\r \x01\x1f \xc3\xa9 \xe4\xb8\xad");
  EXPECT_EQ(app_config_to_json(c).substr(app_config_to_json(c).find("setupCompletedAt")),
            "setupCompletedAt\":\"q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \\u0001\\u001f \xc3\xa9 \xe4\xb8\xad\"}");
}

// The edge records are port 0, an empty token and timestamp, an all-empty provider, port 65535,
// and a key holding a newline, a quote and a backslash. Each must save to exactly its pretty text,
// load back equal, have mode 0600 and leave no .tmp file behind.
TEST(ConfigSave, RoundTripsRepresentativeRecords) {
  std::vector<AppConfig> records;
  records.push_back(AppConfig{});
  records.push_back(full_config());
  AppConfig c;
  c.gateway.port = 0;
  c.gateway.auth.token = "";
  c.setup_completed_at = "";
  records.push_back(c);
  c = AppConfig{};
  c.provider = ProviderConfig{"", "", "", "", ""};
  c.gateway.port = 65535;
  records.push_back(c);
  c = AppConfig{};
  c.provider = ProviderConfig{"openai", "k\n\"x\"\\", std::nullopt, "https://\xe4\xb8\xad/", std::nullopt};
  records.push_back(c);

  for (const auto& r : records) {
    TempHome home;
    ASSERT_TRUE(save_config(r).ok());
    const std::string bytes = read_all(home.state_dir() / "config.json");
    EXPECT_EQ(bytes, app_config_to_pretty(r));
    // No newline is written after the closing brace.
    EXPECT_NE(bytes.back(), '\n');
    auto loaded = load_config();
    EXPECT_FALSE(loaded.existing_file_unusable);
    EXPECT_EQ(loaded.config, r);
    EXPECT_EQ(mode_of(home.state_dir() / "config.json"), 0600u);
    EXPECT_FALSE(fs::exists(home.state_dir() / "config.json.tmp"));
  }
}

// A stale 5000-byte temp file with mode 0666 must not show through. The saved file holds exactly
// the new text with mode 0600, and the temp name is gone after the rename.
TEST(ConfigSave, LeftoverTempFileIsTruncatedAndNarrowed) {
  TempHome home;
  const fs::path tmp = home.state_dir() / "config.json.tmp";
  write_all(tmp, std::string(5000, 'z'));
  ::chmod(tmp.c_str(), 0666);
  ASSERT_TRUE(save_config(full_config()).ok());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(read_all(home.state_dir() / "config.json"), app_config_to_pretty(full_config()));
  EXPECT_EQ(mode_of(home.state_dir() / "config.json"), 0600u);
}

// save_config creates the state directory again when it has been removed between two saves.
TEST(ConfigSave, RecreatesDeletedStateDir) {
  TempHome home;
  ASSERT_TRUE(save_config(AppConfig{}).ok());
  fs::remove_all(home.state_dir());
  ASSERT_TRUE(save_config(full_config()).ok());
  EXPECT_EQ(load_config().config, full_config());
}

// Each block breaks one step in turn: directory creation, temp-file creation, writing, then the
// rename. Each checks the exact error text, which names the step and ends with the OS reason and
// number.
TEST(ConfigSave, FailuresNameTheStepWithItsReasonAndLeaveNoTemporaryFile) {
  {  // a file where the state directory should be
    TempHome home;
    write_all(home.state_dir(), "x");
    auto st = save_config(AppConfig{});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "failed to create config dir " + home.state_dir().string() + ": File exists (os error 17)");
  }
  {  // a home so deep that config.json fits in a path but its temporary file does not
    TempHome home;
    fs::path deep = home.path();
    // home_length makes home plus "/.mossgrove/config.json" exactly PATH_MAX - 1 characters, so
    // config.json still fits, while ".tmp" adds four more and goes over the limit.
    const std::size_t home_length = PATH_MAX - 1 - std::string("/.mossgrove/config.json").size();
    while (deep.native().size() + 102 < home_length) deep /= std::string(100, 'd');
    // The loop adds 100-character segments while there is room for another separator and segment.
    // This segment fills the rest, and the -1 leaves space for the separator that /= inserts, so
    // the size equals home_length.
    deep /= std::string(home_length - deep.native().size() - 1, 'e');
    ASSERT_EQ(deep.native().size(), home_length);
    EnvVar deep_home("HOME", deep.c_str());
    const fs::path state = deep / ".mossgrove";
    // An existing config.json is written first, and it must still read "old" after the failed
    // save.
    write_all(state / "config.json", "old");
    auto st = save_config(AppConfig{});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "failed to create temp config file: File name too long (os error 36)");
    EXPECT_EQ(read_all(state / "config.json"), "old");
  }
  {  // the disk takes only part of the text
    TempHome home;
    write_all(home.state_dir() / "config.json", "old");
    Status st;
    {
      // With file size limited to 16 bytes the full text cannot be written. The old config.json
      // must survive and the partial temp file must be removed, so config.json is the only name
      // left.
      testing::FileSizeLimit limit(16);
      st = save_config(full_config());
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "failed to write temp config file: File too large (os error 27)");
    EXPECT_EQ(read_all(home.state_dir() / "config.json"), "old");
    EXPECT_EQ(names_in(home.state_dir()), std::vector<std::string>{"config.json"});
  }
  {  // a non-empty folder where config.json should be: the rename is refused
    TempHome home;
    // A temp file cannot be renamed over a non-empty directory. The temp file must still be
    // deleted and the directory kept with its content.
    write_all(home.state_dir() / "config.json" / "keep", "x");
    auto st = save_config(full_config());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "failed to rename temp config to " + (home.state_dir() / "config.json").string() +
                              ": Is a directory (os error 21)");
    // Nothing holding the key is left behind.
    EXPECT_EQ(names_in(home.state_dir()), std::vector<std::string>{"config.json"});
    EXPECT_EQ(read_all(home.state_dir() / "config.json" / "keep"), "x");
  }
}

// A symlink planted at config.json.tmp must not be followed. Its target keeps its text and mode
// 0644, and config.json ends up a regular file rather than a link, holding the new text with mode
// 0600.
TEST(ConfigSave, WritesThroughNoLinkPlantedAsTheTemporaryFile) {
  TempHome home;
  const fs::path elsewhere = home.path() / "elsewhere.txt";
  write_all(elsewhere, "someone else's file");
  ::chmod(elsewhere.c_str(), 0644);
  fs::create_directories(home.state_dir());
  fs::create_symlink(elsewhere, home.state_dir() / "config.json.tmp");
  ASSERT_TRUE(save_config(full_config()).ok());
  EXPECT_EQ(read_all(elsewhere), "someone else's file");
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  const fs::path config = home.state_dir() / "config.json";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config)));
  EXPECT_EQ(read_all(config), app_config_to_pretty(full_config()));
  EXPECT_EQ(mode_of(config), 0600u);
  EXPECT_EQ(names_in(home.state_dir()), std::vector<std::string>{"config.json"});
}

// The rename failure is used to produce an error. Neither the api key text nor the start of the
// token may appear in it.
TEST(ConfigSave, ErrorsCarryNoSecret) {
  TempHome home;
  write_all(home.state_dir() / "config.json" / "keep", "x");
  auto st = save_config(full_config());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().find("sk-secret"), std::string::npos);
  EXPECT_EQ(st.error().find("00112233"), std::string::npos);
}

// A missing file yields defaults with no log record, and load_config does not create the state
// directory.
TEST(ConfigLoad, MissingFileGivesDefaultsSilently) {
  TempHome home;
  ScopedRecords records;
  auto loaded = load_config();
  EXPECT_EQ(loaded.config, AppConfig{});
  EXPECT_FALSE(loaded.existing_file_unusable);
  EXPECT_EQ(records->text(), "");
  EXPECT_FALSE(fs::exists(home.state_dir()));
}

// Both a directory at config.json and a file with invalid UTF-8 set existing_file_unusable. Unlike
// the parse failures below, they produce no warning record.
TEST(ConfigLoad, UnreadableOrNonUtf8GivesDefaultsSilentlyAndIsKept) {
  for (int variant = 0; variant < 2; ++variant) {
    TempHome home;
    const fs::path p = home.state_dir() / "config.json";
    if (variant == 0) fs::create_directories(p);  // a folder: cannot be read on any account
    else write_all(p, "{\"gateway\":{\"auth\":{}},\"setupCompletedAt\":\"\xff\xfe\"}");
    ScopedRecords records;
    auto loaded = load_config();
    EXPECT_EQ(loaded.config, AppConfig{});
    EXPECT_TRUE(loaded.existing_file_unusable);
    EXPECT_EQ(records->text(), "");
  }
}

struct BadFile {
  std::string text;
  std::string error;  // the whole reader text with its position
};

// Each case writes its text and loads it. It expects defaults, existing_file_unusable set, one
// warning line with the path and the reader's message, and the file left byte for byte. A column
// of 0 appears when the fault is found just after a newline, as in the second and last cases.
TEST(ConfigLoad, UnparsableFilesWarnWithPositionAndFallBack) {
  const std::string gw = R"("gateway":{"auth":{}})";
  // The cases show the reader's rules. A byte-order mark is refused, key names are case sensitive
  // and a repeated key is an error. The record may also be an array of exactly three values, and
  // 1e3 is reported in float form as 1000.0.
  const BadFile cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{" + gw + "}", "expected value at line 1 column 1"},
      {R"({"provider":null})", "missing field `gateway` at line 1 column 17"},
      {"{\n  \"setupCompletedAt\": \"x\"\n}", "missing field `gateway` at line 3 column 1"},
      {R"({"gateway":{}})", "missing field `auth` at line 1 column 14"},
      {R"({"gateway":{"auth":null}})", "invalid type: null, expected struct AuthConfig at line 1 column 24"},
      {R"({"gateway":null})", "invalid type: null, expected struct GatewayConfig at line 1 column 16"},
      {R"({"gateway":{"port":70000,"auth":{}}})", "invalid value: integer `70000`, expected u16 at line 1 column 25"},
      {R"({"gateway":{"port":-1,"auth":{}}})", "invalid value: integer `-1`, expected u16 at line 1 column 22"},
      {R"({"gateway":{"port":8080.0,"auth":{}}})",
       "invalid type: floating point `8080.0`, expected u16 at line 1 column 26"},
      {R"({"gateway":{"port":1e3,"auth":{}}})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 23"},
      {R"({"gateway":{"port":"8080","auth":{}}})", "invalid type: string, expected u16 at line 1 column 26"},
      {R"({"gateway":{"port":true,"auth":{}}})", "invalid type: boolean `true`, expected u16 at line 1 column 24"},
      {R"({"Gateway":{"auth":{}}})", "missing field `gateway` at line 1 column 23"},
      {R"({"provider":null,"provider":null,)" + gw + "}", "duplicate field `provider` at line 1 column 28"},
      {R"({"provider":null,"provider" : 5,)" + gw + "}", "duplicate field `provider` at line 1 column 29"},
      {R"([null,{"auth":{}}])", "invalid length 2, expected struct AppConfig with 3 elements at line 1 column 18"},
      {R"([null,{"auth":{}},null,5])", "trailing characters at line 1 column 24"},
      {R"([null,{"auth":{}},null,])", "trailing comma at line 1 column 24"},
      {"{" + gw + "} x", "trailing characters at line 1 column 25"},
      {"{" + gw + ",}", "trailing comma at line 1 column 24"},
      {"{" + gw + "}{}", "trailing characters at line 1 column 24"},
      {R"({"gateway":{"auth":{"token":5}}})", "invalid type: integer `5`, expected a string at line 1 column 30"},
      {R"({"provider":{"provider_type":"x"},)" + gw + "}", "missing field `api_key` at line 1 column 34"},
      {R"({"provider":{"api_key":"x"},)" + gw + "}", "missing field `provider_type` at line 1 column 28"},
      {R"({"provider":[],)" + gw + "}", "invalid length 0, expected struct ProviderConfig with 5 elements at line 1 column 15"},
      {R"({"provider":"openai",)" + gw + "}", "invalid type: string, expected struct ProviderConfig at line 1 column 21"},
      {R"({"gateway":{"auth":{}},"setupCompletedAt":)", "EOF while parsing a value at line 1 column 42"},
      {R"({"gateway":{"auth":{}})", "EOF while parsing an object at line 1 column 22"},
      {R"({"gateway":{"auth":{}},"x":[1,2)", "EOF while parsing a list at line 1 column 31"},
      {R"({"gateway":{"auth":{"token":"abc}}})", "EOF while parsing a string at line 1 column 35"},
      {"5", "invalid type: integer `5`, expected struct AppConfig at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[null,{\"auth\":{}},\n null, 7]", "trailing characters at line 2 column 8"},
      {"{\n  \"gateway\": {\n    \"port\": 70000,\n    \"auth\": {}\n  }\n}",
       "invalid value: integer `70000`, expected u16 at line 3 column 18"},
      {"{\n  \"gateway\": {\n    \"auth\": {},\n    \"port\": 1.5\n  }\n}",
       "invalid type: floating point `1.5`, expected u16 at line 5 column 0"},
  };
  for (const auto& c : cases) {
    TempHome home;
    const fs::path p = home.state_dir() / "config.json";
    write_all(p, c.text);
    ScopedRecords records;
    auto loaded = load_config();
    EXPECT_EQ(loaded.config, AppConfig{}) << c.text;
    EXPECT_TRUE(loaded.existing_file_unusable) << c.text;
    EXPECT_EQ(records->text(), "warning mossgrove_lib::config_store Failed to parse config file " + p.string() +
                                  ", using defaults: " + c.error + "\n")
        << c.text;
    EXPECT_EQ(read_all(p), c.text);  // never written by load_config
  }
}

// When a value has the wrong type, the error reports that value at its position rather than the
// later syntax fault. A syntax fault inside an ignored key is reported with a position, not turned
// into a missing-field error.
TEST(ConfigLoad, SyntaxFaultAfterABadValueReportsTheValue) {
  auto r = app_config_from_text(R"({"gateway":{"port":"x","auth":{}} oops)");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: string, expected u16 at line 1 column 23");
  r = app_config_from_text(R"({"gateway":{"port":1,"auth":{}}, "junk": [1, tru]})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos);
  EXPECT_EQ(r.error().find("missing field"), std::string::npos) << r.error();
}

// Accepted forms are surrounding whitespace, explicit nulls, unknown keys at any depth (ignored),
// keys in any order, and the positional array form. For example, [null,[null,["t"]],null] sets
// only the token.
TEST(ConfigLoad, AcceptedVariants) {
  struct Good {
    std::string text;
    AppConfig expected;
  };
  AppConfig port0;
  port0.gateway.port = 0;
  AppConfig full = full_config();
  AppConfig tok;
  tok.gateway.auth.token = "t";
  const Good cases[] = {
      {R"({"gateway":{"auth":{}}})", AppConfig{}},
      {" \t\r\n{\"gateway\":{\"auth\":{}}} \n\t\r", AppConfig{}},
      {R"({"gateway":{"port":0,"auth":{}}})", port0},
      {R"({"gateway":{"port":null,"auth":{"token":null}},"provider":null,"setupCompletedAt":null})", AppConfig{}},
      {R"({"extra":{"a":[1,{"b":null}]},"gateway":{"auth":{"token":"t","more":1},"x":[]},"y":"z"})", tok},
      {R"([null,{"auth":{}},null])", AppConfig{}},
      {R"([null,[null,["t"]],null])", tok},
      {app_config_to_pretty(full), full},
      {R"({"setupCompletedAt":"2025-03-01T08:05:09.500+00:00","gateway":{"auth":{"token":"00112233445566778899aabbccddeeff"},"port":9123},"provider":{"api_type":"anthropic-compatible","base_url":"http://127.0.0.1:9/v1","model":"m-1","api_key":"sk-secret","provider_type":"custom"}})",
       full},
  };
  for (const auto& c : cases) {
    auto r = app_config_from_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// AppConfig keeps no unknown keys, so a load followed by a save drops them while keeping the known
// values such as the port.
TEST(ConfigLoad, UndeclaredKeysAreDroppedOnTheNextSave) {
  TempHome home;
  write_all(home.state_dir() / "config.json",
            R"({"nested":{"deep":[1,2,{"x":{}}]},"gateway":{"port":4321,"auth":{"token":"abc"}}})");
  auto loaded = load_config();
  ASSERT_FALSE(loaded.existing_file_unusable);
  ASSERT_TRUE(save_config(loaded.config).ok());
  const std::string bytes = read_all(home.state_dir() / "config.json");
  EXPECT_EQ(bytes.find("nested"), std::string::npos);
  EXPECT_NE(bytes.find("\"port\": 4321"), std::string::npos);
}

// Only snake_case keys are read here. The baseUrl and apiKey keys are ignored, so base_url stays
// absent and api_key keeps "k". The array form maps its five values by position.
TEST(ProviderFromJson, ReadsObjectsAndArrays) {
  using nlohmann::json;
  auto r = provider_config_from_json(
      json::parse(R"({"provider_type":"custom","api_key":"k","model":null,"baseUrl":"ignored","apiKey":"x"})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (ProviderConfig{"custom", "k", std::nullopt, std::nullopt, std::nullopt}));

  r = provider_config_from_json(json::parse(R"(["deepseek","k","m","u","t"])"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (ProviderConfig{"deepseek", "k", "m", "u", "t"}));
}

// An unknown key holds 200000 levels of nested arrays. The reader must skip it without crashing
// and still return the provider.
TEST(ProviderFromJson, DeeplyNestedExtraValueIsSkippedWithoutCrashing) {
  nlohmann::json deep = nlohmann::json::array();
  for (int i = 0; i < 200000; ++i) deep = nlohmann::json::array({std::move(deep)});
  nlohmann::json arg = {{"provider_type", "custom"}, {"api_key", "k"}, {"junk", std::move(deep)}};
  auto r = provider_config_from_json(arg);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->provider_type, "custom");
}

// The input is an already parsed json value rather than text, and the errors carry no line and
// column, unlike those from app_config_from_text.
TEST(ProviderFromJson, FailureTextsHaveNoPosition) {
  using nlohmann::json;
  // Four array elements is too few for the five fields. Six elements gives a different text,
  // "expected fewer elements".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"provider_type":"x"})", "missing field `api_key`"},
      {R"({})", "missing field `provider_type`"},
      {R"({"api_key":"k"})", "missing field `provider_type`"},
      {R"(["a","b","c","d"])", "invalid length 4, expected struct ProviderConfig with 5 elements"},
      {R"(["a","b","c","d","e","f"])", "invalid length 6, expected fewer elements in array"},
      {R"({"provider_type":"x","api_key":"k","model":5})", "invalid type: integer `5`, expected a string"},
      {R"({"provider_type":"x","api_key":null})", "invalid type: null, expected a string"},
      {R"({"provider_type":1.5,"api_key":"k"})", "invalid type: floating point `1.5`, expected a string"},
      {R"("custom")", "invalid type: string, expected struct ProviderConfig"},
      {R"(7)", "invalid type: integer `7`, expected struct ProviderConfig"},
      {R"(-7)", "invalid type: integer `-7`, expected struct ProviderConfig"},
      {R"(false)", "invalid type: boolean `false`, expected struct ProviderConfig"},
      {R"(null)", "invalid type: null, expected struct ProviderConfig"},
  };
  for (const auto& [text, error] : cases) {
    auto r = provider_config_from_json(json::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

// gateway_port uses MOSSGROVE_GATEWAY_PORT when it parses as a decimal from 1 to 65535, allowing
// only a leading plus and leading zeros. Failing that it uses the stored port if set and nonzero,
// and otherwise 18798. For example, "65536" with stored 9000 gives 9000, but with stored 0 gives
// 18798.
TEST(GatewayPort, EnvironmentValues) {
  struct Case {
    const char* env;  // nullptr: unset
    std::optional<std::uint16_t> stored;
    std::uint16_t expected;
  };
  const std::string twenty_zeros_then_one = std::string(20, '0') + "1";
  const Case cases[] = {
      {nullptr, std::nullopt, 18798},
      {nullptr, 9000, 9000},
      {nullptr, 0, 18798},
      {"8080", std::nullopt, 8080},
      {"8080", 9000, 8080},
      {"+8080", std::nullopt, 8080},
      {"08080", std::nullopt, 8080},
      {"65535", std::nullopt, 65535},
      {"1", 9000, 1},
      {twenty_zeros_then_one.c_str(), std::nullopt, 1},
      {"65536", 9000, 9000},
      {"0", 9000, 9000},
      {"+0", std::nullopt, 18798},
      {"000", 9000, 9000},
      {"-8080", 9000, 9000},
      {"-0", std::nullopt, 18798},
      {" 8080", 9000, 9000},
      {"8080 ", 9000, 9000},
      {"80 80", std::nullopt, 18798},
      {"", 9000, 9000},
      {"+", std::nullopt, 18798},
      {"-", 9000, 9000},
      {"++80", std::nullopt, 18798},
      {"+-80", std::nullopt, 18798},
      {"0x1F", 9000, 9000},
      {"8080\t", std::nullopt, 18798},
      {"99999999999999999999999", 9000, 9000},
      {"\xff\xfe", 9000, 9000},
      {"65536", 0, 18798},
  };
  for (const auto& c : cases) {
    EnvVar env("MOSSGROVE_GATEWAY_PORT", c.env);
    AppConfig config;
    config.gateway.port = c.stored;
    const AppConfig before = config;
    EXPECT_EQ(gateway_port(config), c.expected) << "env=" << (c.env ? c.env : "(unset)");
    // gateway_port only reads the config and never changes it.
    EXPECT_EQ(config, before);
  }
}

// An absent or empty token is replaced by 32 lowercase hex characters, which are both stored in
// the config and returned.
TEST(GatewayToken, GeneratedWhenAbsentOrEmpty) {
  const std::regex hex32("[0-9a-f]{32}");
  for (std::optional<std::string> stored : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    AppConfig config;
    config.gateway.auth.token = stored;
    const std::string token = ensure_gateway_token(config);
    EXPECT_TRUE(std::regex_match(token, hex32)) << token;
    EXPECT_EQ(config.gateway.auth.token, token);
  }
}

// Any non-empty stored token, including one of only spaces or in uppercase, is returned unchanged
// and the config is not altered.
TEST(GatewayToken, StoredTokenKeptUnchanged) {
  for (const char* stored : {"my-token", "   ", "ABCDEF"}) {
    AppConfig config;
    config.gateway.auth.token = stored;
    const AppConfig before = config;
    EXPECT_EQ(ensure_gateway_token(config), stored);
    EXPECT_EQ(config, before);
  }
}

// Twenty fresh tokens must all differ.
TEST(GatewayToken, GeneratedTokensDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    AppConfig config;
    seen.insert(ensure_gateway_token(config));
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace mossgrove
