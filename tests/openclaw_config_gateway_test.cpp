// The generated openclaw.json checked by the pinned gateway's own validator.
#include "openclaw_config.h"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "json_io.h"
#include "support/files.h"
#include "support/temp_home.h"

// validate() walks environ to copy the test process's own environment into the validator.
extern char** environ;

namespace mossgrove {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::read_all;

// MOSSGROVE_BUILD_DIR comes from the build; the node runtime and the gateway package are both
// looked up beneath it.
const fs::path kBuild = MOSSGROVE_BUILD_DIR;

// status stays -1 when the spawn fails. Otherwise it holds the exit code, or 128 plus the signal
// number for a killed child; for example, signal 9 gives 137.
struct ValidateRun {
  int status = -1;
  std::string output;
};

// `openclaw config validate` against state_dir/openclaw.json, with no network needed.
ValidateRun validate(const TempHome& home) {
  const fs::path node = kBuild / "runtime" / "node";
  const fs::path entry = kBuild / "gateway" / "node_modules" / "openclaw" / "openclaw.mjs";
  const fs::path out = home.path() / "validate.out";

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // Drops every OPENCLAW_* variable, OPENAI_API_KEY and HOME, so each of these appears once, set
    // below to point only at the temporary home.
    if (kv.rfind("OPENCLAW_", 0) == 0 || kv.rfind("OPENAI_API_KEY=", 0) == 0 || kv.rfind("HOME=", 0) == 0) continue;
    env_store.push_back(kv);
  }
  env_store.push_back("HOME=" + home.path().string());
  env_store.push_back("OPENCLAW_STATE_DIR=" + home.state_dir().string());
  env_store.push_back("OPENCLAW_CONFIG_PATH=" + (home.state_dir() / "openclaw.json").string());
  std::vector<char*> envp;
  // envp holds pointers into env_store's strings, so env_store must not change or go away before
  // posix_spawn returns.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string a0 = node.string(), a1 = entry.string(), a2 = "config", a3 = "validate";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdout is opened onto validate.out first and only then duplicated onto stderr, so both streams
  // land in the one file read back after the wait.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // stdin comes from /dev/null, so the validator cannot wait for typed input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, home.path().c_str());
  pid_t pid = 0;
  ValidateRun run;
  if (posix_spawn(&pid, node.c_str(), &fa, nullptr, argv, envp.data()) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  // The file is read even when the spawn failed; output is then whatever validate.out holds.
  run.output = read_all(out);
  return run;
}

bool bundle_present() {
  return fs::exists(kBuild / "runtime" / "node") &&
         fs::exists(kBuild / "gateway" / "node_modules" / "openclaw" / "openclaw.mjs");
}

// A build without the bundled node runtime and gateway skips these tests rather than failing them.
#define REQUIRE_BUNDLE() \
  if (!bundle_present()) GTEST_SKIP() << "the bundled gateway is not in this build directory"

void expect_valid(const ProviderConfig& provider) {
  TempHome home;
  ASSERT_TRUE(write_openclaw_config(provider).ok());
  const ValidateRun run = validate(home);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Config valid"), std::string::npos) << run.output;
}

TEST(OpenclawConfigGateway, DeepseekIsValid) {
  REQUIRE_BUNDLE();
  expect_valid(ProviderConfig{"deepseek", "sk-test", std::nullopt, std::nullopt, std::nullopt});
}

TEST(OpenclawConfigGateway, CustomIsValid) {
  REQUIRE_BUNDLE();
  expect_valid(ProviderConfig{"custom", "sk-test", "m", "http://127.0.0.1:9/v1", "anthropic-compatible"});
}

TEST(OpenclawConfigGateway, OpenAiIsValid) {
  REQUIRE_BUNDLE();
  expect_valid(ProviderConfig{"openai", "sk-test", std::nullopt, std::nullopt, std::nullopt});
}

// The validator does refuse a bad file: an API key inside an auth profile is not part of
// the gateway's vocabulary, which is why the OpenAI key travels in the env block instead.
TEST(OpenclawConfigGateway, ValidatorRefusesKeyInAuthProfile) {
  REQUIRE_BUNDLE();
  TempHome home;
  fs::create_directories(home.state_dir());
  // Starts from a config the builder accepts and adds only the apiKey, so that key is the one
  // thing the validator can object to.
  nlohmann::json bad = *build_openclaw_config(ProviderConfig{"openai", "sk-test", {}, {}, {}}, "/tmp/ws");
  bad["auth"]["profiles"]["openai"] = {{"apiKey", "sk-test"}};
  // The directories are created above because ofstream makes no parent folders.
  std::ofstream(home.state_dir() / "openclaw.json") << *json_io::to_pretty(bad);
  const ValidateRun run = validate(home);
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("apiKey"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace mossgrove
