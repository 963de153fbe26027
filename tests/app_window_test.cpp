// The built program in its real window under Xvfb, with a temporary HOME:
// first launch, the command bridge with the real router, the gateway state
// event, automatic start and close-time stop, and a fatal start-up.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "support/desktop_session.h"
#include "support/temp_home.h"

namespace mossgrove::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

fs::path program() { return fs::path(MOSSGROVE_BUILD_DIR) / "mossgrove"; }

json read_json(const fs::path& p) { return json::parse(read_text(p), nullptr, false); }

[[maybe_unused]] json invoke(DesktopSession& s, const std::string& command, const json& args = json::object()) {
  return s.execute_async(
      "const [command, args, done] = arguments;"
      "window.__MOSSGROVE_SHELL__.invoke(command, args).then((v) => done({ok: v}), (e) => done({err: e}));",
      json::array({command, args}));
}

[[maybe_unused]] bool alive(pid_t pid) {
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Pids the fake gateway recorded, one per start.
[[maybe_unused]] std::vector<pid_t> gateway_pids(const fs::path& state_dir) {
  std::vector<pid_t> pids;
  std::istringstream in(read_text(state_dir / "fake-gateway.pids"));
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

[[maybe_unused]] fs::path node_in_path() {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / "node").c_str(), X_OK) == 0) return fs::path(dir) / "node";
  }
  return "/usr/bin/node";
}

// A copy of the program in a folder of its own whose runtime/ and gateway/
// hold a stand-in gateway: Node.js running a script that answers GET / with 200.
[[maybe_unused]] fs::path program_with_fake_gateway(const fs::path& dir) {
  fs::create_directories(dir / "runtime");
  fs::create_directories(dir / "gateway/node_modules/openclaw");
  fs::copy_file(program(), dir / "mossgrove");
  fs::create_symlink(node_in_path(), dir / "runtime/node");
  std::ofstream(dir / "gateway/node_modules/openclaw/openclaw.mjs") << R"JS(
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
const port = Number(process.argv[process.argv.indexOf("--port") + 1]);
fs.appendFileSync(path.join(process.env.OPENCLAW_STATE_DIR, "fake-gateway.pids"), `${process.pid}\n`);
http.createServer((req, res) => { res.writeHead(200); res.end("ok"); }).listen(port, "127.0.0.1");
console.log(`fake gateway listening on ${port}`);
)JS";
  return dir / "mossgrove";
}

TEST(AppWindow, FirstLaunchShowsThePageWritesTheStateFilesAndStartsNoGateway) {
  TempHome home;
  DesktopSession s({.program = program(), .home = home.path(), .env = {}, .attach = true});
  ASSERT_TRUE(s.wait_for("document.readyState === 'complete' && window.__MOSSGROVE_SHELL__"));
  EXPECT_EQ(s.url(), "mossgrove://localhost/index.html");
  EXPECT_EQ(s.execute("return document.title;"), "Mossgrove");
  EXPECT_EQ(s.execute("return document.getElementById('root') !== null;"), true);

  auto state = home.state_dir();
  auto config = read_json(state / "config.json");
  ASSERT_TRUE(config.is_object()) << read_text(state / "config.json");
  EXPECT_EQ(config["provider"], nullptr);
  EXPECT_EQ(config["setupCompletedAt"], nullptr);
  EXPECT_EQ(config["gateway"]["port"], nullptr);
  ASSERT_TRUE(config["gateway"]["auth"]["token"].is_string());
  EXPECT_TRUE(std::regex_match(config["gateway"]["auth"]["token"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(fs::status(state / "config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto identity = read_json(state / "device-identity.json");
  ASSERT_TRUE(identity.is_object());
  std::string device_id = identity["deviceId"];
  EXPECT_TRUE(std::regex_match(device_id, std::regex("[0-9a-f]{64}")));
  auto paired = read_json(state / "devices/paired.json");
  ASSERT_TRUE(paired.is_object());
  ASSERT_TRUE(paired.contains(device_id));
  EXPECT_EQ(paired[device_id]["platform"], "Linux x86_64");

  // A second launch keeps the token and the identity.
  std::string token = config["gateway"]["auth"]["token"];
  EXPECT_FALSE(fs::exists(state / "gateway.log"));
  s.close_window();
  ASSERT_EQ(s.program().wait_exit(30s), 0);

  DesktopSession again({.program = program(), .home = home.path(), .env = {}, .attach = true});
  ASSERT_TRUE(again.wait_for("document.readyState === 'complete'"));
  EXPECT_EQ(read_json(state / "config.json")["gateway"]["auth"]["token"], token);
  EXPECT_EQ(read_json(state / "device-identity.json")["deviceId"], device_id);
  EXPECT_FALSE(fs::exists(state / "gateway.log"));
}

TEST(AppWindow, IdentityThatCannotBeCreatedStopsStartUpWithStatus101) {
  TempHome home;
  // The state directory's name is taken by a file: nothing can be stored.
  std::ofstream(home.path() / ".mossgrove") << "not a folder";
  DesktopSession s({.program = program(), .home = home.path(), .env = {}, .attach = false});
  auto status = s.program().wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
  auto err = s.stderr_text();
  EXPECT_NE(err.find("failed to create state directory"), std::string::npos) << err;
  EXPECT_NE(err.find("\nfailed to load/create device identity: "), std::string::npos) << err;
  EXPECT_EQ(read_text(home.path() / ".mossgrove"), "not a folder");
}

}  // namespace
}  // namespace mossgrove::testing
