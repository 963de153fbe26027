/*
 * Tests for building and writing the gateway's openclaw.json. build_openclaw_config turns a
 * ProviderConfig and a workspace path into a JSON value, or into nothing for a provider type it
 * does not know. write_openclaw_config writes the pretty-printed form into the TempHome's state
 * directory. The DeepSeek file is pinned byte for byte, custom-provider ids are checked with a
 * table of cases, and the OpenAI layout is compared whole. Failure cases show that the old file
 * survives and that no temporary file is left behind. ScopedRecords captures the log lines, so
 * tests can check both what is logged and that the key never is.
 */
#include "openclaw_config.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "log_facade.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/record_sink.h"
#include "support/temp_home.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempHome;
using testing::read_all;
using testing::mode_of;
using testing::names_in;
using testing::write_all;
using testing::ScopedRecords;


// Every provider built here carries the key "sk-key", so a test can search the log text for it and
// expect no match.
ProviderConfig provider(std::string type, std::optional<std::string> model = std::nullopt,
                        std::optional<std::string> base = std::nullopt, std::optional<std::string> api = std::nullopt) {
  return ProviderConfig{std::move(type), "sk-key", std::move(model), std::move(base), std::move(api)};
}

// Builds one model entry as the writer's pretty-printer lays it out: keys in alphabetical order,
// each line prefixed by `in`, and integer limits of 128000. For example, with in = ten spaces, the
// result matches the two entries inside the DeepSeek file below.
std::string model_block(const std::string& id, const std::string& name, bool reasoning, const std::string& in) {
  return in + "{\n" + in + "  \"contextWindow\": 128000,\n" + in + "  \"cost\": {\n" + in + "    \"cacheRead\": 0,\n" +
         in + "    \"cacheWrite\": 0,\n" + in + "    \"input\": 0,\n" + in + "    \"output\": 0\n" + in + "  },\n" +
         in + "  \"id\": \"" + id + "\",\n" + in + "  \"input\": [\n" + in + "    \"text\"\n" + in + "  ],\n" + in +
         "  \"maxTokens\": 128000,\n" + in + "  \"name\": \"" + name + "\",\n" + in + "  \"reasoning\": " +
         (reasoning ? "true" : "false") + "\n" + in + "}";
}

TEST(OpenclawConfig, DeepseekFileBytes) {
  TempHome home;
  ScopedRecords records;
  // Model, base URL and API type are all given non-empty values to show that the deepseek file
  // ignores them.
  ASSERT_TRUE(write_openclaw_config(provider("deepseek", "ignored", "http://ignored", "anthropic-compatible")).ok());
  const fs::path file = home.state_dir() / "openclaw.json";
  const std::string ws = (home.state_dir() / "workspace").string();
  EXPECT_EQ(read_all(file),
            "{\n"
            "  \"agents\": {\n"
            "    \"defaults\": {\n"
            "      \"model\": {\n"
            "        \"primary\": \"deepseek/deepseek-chat\"\n"
            "      },\n"
            "      \"workspace\": \"" + ws + "\"\n"
            "    }\n"
            "  },\n"
            "  \"gateway\": {\n"
            "    \"bind\": \"loopback\",\n"
            "    \"mode\": \"local\"\n"
            "  },\n"
            "  \"models\": {\n"
            "    \"providers\": {\n"
            "      \"deepseek\": {\n"
            "        \"api\": \"openai-completions\",\n"
            "        \"apiKey\": \"sk-key\",\n"
            "        \"baseUrl\": \"https://api.deepseek.com/v1\",\n"
            "        \"models\": [\n" +
                model_block("deepseek-reasoner", "deepseek-reasoner (Custom Provider)", true, "          ") + ",\n" +
                model_block("deepseek-chat", "deepseek-chat (Custom Provider)", false, "          ") + "\n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(mode_of(file), 0600u);
  // A successful save leaves no openclaw.json.tmp beside the file.
  EXPECT_FALSE(fs::exists(home.state_dir() / "openclaw.json.tmp"));
  EXPECT_FALSE(fs::exists(home.state_dir() / "workspace"));
  // Exactly one info line is logged, naming the file's path; the next check confirms that the key
  // never appears in it.
  EXPECT_EQ(records->text(), "info mossgrove_lib::openclaw_config synced provider config to \"" + file.string() + "\"\n");
  EXPECT_EQ(records->text().find("sk-key"), std::string::npos);

  // Only the key changes the deepseek file.
  auto a = build_openclaw_config(provider("deepseek"), "/w");
  auto b = build_openclaw_config(provider("deepseek", "x", "y", "z"), "/w");
  EXPECT_EQ(*a, *b);
}

TEST(OpenclawConfig, CustomDerivation) {
  struct Case {
    std::optional<std::string> base, model, api_type;
    std::string id, base_url, model_id, api;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "custom-localhost-8080", "http://localhost:8080", "default", "openai-completions"},
      {"http://127.0.0.1:9000/v1", "m", std::nullopt, "custom-127-0-0-1-9000", "http://127.0.0.1:9000/v1", "m", "openai-completions"},
      {"https://api.example.com/v1///", "gpt", "anthropic-compatible", "custom-api-example-com", "https://api.example.com/v1///", "gpt", "anthropic-messages"},
      {"https://api.example.com//", "x/y", "openai-compatible", "custom-api-example-com", "https://api.example.com//", "x/y", "openai-completions"},
      {"HTTPS://Host.io/v1", " m ", "Anthropic-Compatible", "custom-HTTPS-", "HTTPS://Host.io/v1", " m ", "openai-completions"},
      {"", "", std::nullopt, "custom-", "", "", "openai-completions"},
      {"host:1/https://x", "m", std::nullopt, "custom-host-1", "host:1/https://x", "m", "openai-completions"},
      {"xhttp://y.z", "m", std::nullopt, "custom-xy-z", "xhttp://y.z", "m", "openai-completions"},
  };
  for (const auto& c : cases) {
    auto v = build_openclaw_config(provider("custom", c.model, c.base, c.api_type), "/ws");
    ASSERT_TRUE(v.has_value());
    const json expected = {
        {"agents", {{"defaults", {{"model", {{"primary", c.id + "/" + c.model_id}}}, {"workspace", "/ws"}}}}},
        {"gateway", {{"bind", "loopback"}, {"mode", "local"}}},
        {"models",
         {{"providers",
           {{c.id,
             {{"api", c.api},
              {"apiKey", "sk-key"},
              {"baseUrl", c.base_url},
              {"models", json::array({model_entry(c.model_id, c.model_id + " (Custom Provider)", false)})}}}}}}}};
    // The streamed base value names the failing row.
    EXPECT_EQ(*v, expected) << c.base.value_or("(none)");
  }
}

TEST(OpenclawConfig, ModelEntryNumbersAreIntegers) {
  // Compact dump() would print a floating-point number with a decimal point, so this exact text
  // proves the limits and costs are stored as integers.
  const std::string text = model_entry("m", "n", false).dump();
  EXPECT_EQ(text,
            R"({"contextWindow":128000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"m",)"
            R"("input":["text"],"maxTokens":128000,"name":"n","reasoning":false})");
}

TEST(OpenclawConfig, OpenAiContent) {
  // For openai, model, base and api are ignored. The key goes into env.vars.OPENAI_API_KEY, and
  // the auth profile carries only mode and provider.
  auto v = build_openclaw_config(provider("openai", "ignored", "ignored", "ignored"), "/ws");
  ASSERT_TRUE(v.has_value());
  const json expected = {
      {"agents",
       {{"defaults",
         {{"model", {{"primary", "openai/gpt-5.4"}}},
          {"models", {{"openai/gpt-5.3-codex", json::object()}, {"openai/gpt-5.4", json::object()}, {"openai/gpt-5.4-pro", json::object()}}},
          {"workspace", "/ws"}}}}},
      {"auth", {{"profiles", {{"openai", {{"mode", "api_key"}, {"provider", "openai"}}}}}}},
      {"env", {{"vars", {{"OPENAI_API_KEY", "sk-key"}}}}},
      {"gateway", {{"bind", "loopback"}, {"mode", "local"}}}};
  EXPECT_EQ(*v, expected);
}

TEST(OpenclawConfig, UnknownTypeWritesNothing) {
  // Type names are matched case-sensitively, and the empty string is unknown too.
  for (const char* type : {"DeepSeek", "Custom", "OPENAI", "anthropic", ""}) {
    TempHome home;
    const fs::path file = home.state_dir() / "openclaw.json";
    fs::create_directories(home.state_dir());
    std::ofstream(file) << "old";
    ScopedRecords records;
    // An unknown type is not an error: the status is ok, the old file keeps its "old" text, and
    // one info line names the type.
    EXPECT_TRUE(write_openclaw_config(provider(type)).ok());
    EXPECT_EQ(read_all(file), "old");
    EXPECT_EQ(records->text(), std::string("info mossgrove_lib::openclaw_config unknown provider type '") + type +
                                  "', skipping openclaw sync\n");
    EXPECT_FALSE(build_openclaw_config(provider(type), "/ws").has_value());
  }
}

TEST(OpenclawConfig, LaterSaveReplacesTheWholeFile) {
  TempHome home;
  ASSERT_TRUE(write_openclaw_config(provider("deepseek")).ok());
  // The second save replaces the whole file rather than merging into it, so no trace of the
  // deepseek provider remains and exactly one provider is listed.
  ASSERT_TRUE(write_openclaw_config(provider("custom", "m", "http://h:1")).ok());
  const std::string text = read_all(home.state_dir() / "openclaw.json");
  EXPECT_EQ(text.find("deepseek"), std::string::npos);
  EXPECT_EQ(json::parse(text).at("models").at("providers").size(), 1u);
}

TEST(OpenclawConfig, FailuresKeepTheOldFile) {
  {
    TempHome home;
    // A regular file sitting at the state directory's path makes creating the directory fail.
    std::ofstream(home.state_dir()) << "file";
    auto st = write_openclaw_config(provider("deepseek"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("failed to create ~/.mossgrove/: ", 0), 0u) << st.error();
  }
  {  // the disk takes only part of the text
    TempHome home;
    write_all(home.state_dir() / "openclaw.json", "old");
    Status st;
    {
      // While FileSizeLimit(16) is in scope, the write fails with os error 27. openclaw.json must
      // still read "old", and names_in must show no temporary file left behind.
      testing::FileSizeLimit limit(16);
      st = write_openclaw_config(provider("deepseek"));
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "failed to write openclaw.json: File too large (os error 27)");
    EXPECT_EQ(read_all(home.state_dir() / "openclaw.json"), "old");
    EXPECT_EQ(names_in(home.state_dir()), std::vector<std::string>{"openclaw.json"});
  }
  {
    TempHome home;
    // A non-empty folder named openclaw.json makes the rename fail with "Is a directory". The
    // folder is kept, and the new file holding the key is removed.
    fs::create_directories(home.state_dir() / "openclaw.json" / "keep");
    auto st = write_openclaw_config(provider("deepseek"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "failed to rename the new openclaw.json into place: Is a directory (os error 21)");
    // Nothing holding the key is left behind.
    EXPECT_EQ(names_in(home.state_dir()), std::vector<std::string>{"openclaw.json"});
    EXPECT_TRUE(fs::is_directory(home.state_dir() / "openclaw.json" / "keep"));
  }
}

}  // namespace
}  // namespace mossgrove
