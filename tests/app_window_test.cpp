// The built program in its real window under Xvfb, with a temporary HOME:
// first launch, the command bridge with the real router, the gateway state
// event, automatic start and close-time stop, and a fatal start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <nlohmann/json.hpp>

#include "device_identity.h"
#include "support/desktop_session.h"
#include "support/loopback_http_server.h"
#include "support/temp_home.h"

namespace mossgrove::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The built program inside the build folder, whose path the build passes in as
// MOSSGROVE_BUILD_DIR.
fs::path program() { return fs::path(MOSSGROVE_BUILD_DIR) / "mossgrove"; }

// Parses without throwing: text that is not JSON gives a discarded value, which the callers'
// is_object checks reject.
json read_json(const fs::path& p) { return json::parse(read_all(p), nullptr, false); }

// The files under `home` outside the state directory and the test's own
// session folder (X server, driver and program output). Mesa's shader cache,
// kept for every program that draws with OpenGL, is the graphics library's.
std::vector<std::string> written_outside_state(const fs::path& home) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    auto relative = it->path().lexically_relative(home).string();
    if (relative == ".mossgrove" || relative == "session" || relative == ".cache/mesa_shader_cache") {
      // Without this the iterator would still walk into the skipped folder and report its
      // contents.
      it.disable_recursion_pending();
      continue;
    }
    // Folders themselves are never listed, so an empty folder left outside the state directory
    // goes unnoticed.
    if (!it->is_directory()) found.push_back(relative);
  }
  // Sorted so the comparison with an expected list does not depend on directory order.
  std::sort(found.begin(), found.end());
  return found;
}

// Runs the page's own invoke through the driver and wraps its outcome as {ok: value} or {err:
// reason}, so a rejected promise can be compared like any other result.
json invoke(DesktopSession& s, const std::string& command, const json& args = json::object()) {
  return s.execute_async(
      "const [command, args, done] = arguments;"
      "window.__MOSSGROVE_SHELL__.invoke(command, args).then((v) => done({ok: v}), (e) => done({err: e}));",
      json::array({command, args}));
}

// Reads the state letter two characters after the last ')' in /proc/<pid>/stat; rfind is used
// because the name in parentheses may itself hold ')'. Empty text, as for a reaped process, and a
// zombie both count as not alive.
bool alive(pid_t pid) {
  auto stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Pids the fake gateway recorded, one per start.
std::vector<pid_t> gateway_pids(const fs::path& state_dir) {
  std::vector<pid_t> pids;
  std::istringstream in(read_all(state_dir / "fake-gateway.pids"));
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

fs::path node_in_path() {
  // Falls back to /usr/bin as the search path when PATH is unset, and to /usr/bin/node when no
  // folder holds an executable node.
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / "node").c_str(), X_OK) == 0) return fs::path(dir) / "node";
  }
  return "/usr/bin/node";
}

// A copy of the program in a folder of its own whose runtime/ and gateway/
// hold a stand-in gateway: Node.js running a script that answers GET / with 200.
fs::path program_with_fake_gateway(const fs::path& dir) {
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
const server = http.createServer((req, res) => { res.writeHead(200); res.end("ok"); });
// The page's socket: noted, then refused.
server.on("upgrade", (req, socket) => {
  fs.appendFileSync(path.join(process.env.OPENCLAW_STATE_DIR, "fake-gateway.upgrades"), `${req.method} ${req.url}\n`);
  socket.destroy();
});
server.listen(port, "127.0.0.1");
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
  EXPECT_EQ(mode_of(state), 0700u);  // no other local user lists it
  auto config = read_json(state / "config.json");
  ASSERT_TRUE(config.is_object()) << read_all(state / "config.json");
  EXPECT_EQ(config["provider"], nullptr);
  EXPECT_EQ(config["setupCompletedAt"], nullptr);
  EXPECT_EQ(config["gateway"]["port"], nullptr);
  ASSERT_TRUE(config["gateway"]["auth"]["token"].is_string());
  // The generated token must be exactly 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(config["gateway"]["auth"]["token"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  // Masking with perms::all drops any special bits, so only owner read and write may remain.
  EXPECT_EQ(fs::status(state / "config.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto identity = read_json(state / "device-identity.json");
  ASSERT_TRUE(identity.is_object());
  std::string device_id = identity["deviceId"];
  EXPECT_TRUE(std::regex_match(device_id, std::regex("[0-9a-f]{64}")));
  auto paired = read_json(state / "devices/paired.json");
  ASSERT_TRUE(paired.is_object());
  ASSERT_TRUE(paired.contains(device_id));
  EXPECT_EQ(paired[device_id]["platform"], "Linux x86_64");
  // The gateway refuses a connect from any other platform than the paired one.
  EXPECT_EQ(s.execute("return navigator.platform;"), std::string(kPairingPlatform));

  // A second launch keeps the token and the identity.
  std::string token = config["gateway"]["auth"]["token"];
  // No gateway.log: without completed setup the launch spawns no gateway.
  EXPECT_FALSE(fs::exists(state / "gateway.log"));
  s.close_window();
  // The first program must have exited with status 0 before the second opens the same HOME, so the
  // two never share it.
  ASSERT_EQ(s.program().wait_exit(30s), 0);

  DesktopSession again({.program = program(), .home = home.path(), .env = {}, .attach = true});
  ASSERT_TRUE(again.wait_for("document.readyState === 'complete'"));
  EXPECT_EQ(read_json(state / "config.json")["gateway"]["auth"]["token"], token);
  EXPECT_EQ(read_json(state / "device-identity.json")["deviceId"], device_id);
  EXPECT_FALSE(fs::exists(state / "gateway.log"));

  // The web view keeps no cache, storage or HSTS files of its own.
  again.close_window();
  ASSERT_EQ(again.program().wait_exit(30s), 0);
  // Empty: everything both launches wrote lies in the state folder, the session folder or the
  // shader cache.
  EXPECT_EQ(written_outside_state(home.path()), std::vector<std::string>{});
}

TEST(AppWindow, ThePageReachesOnlyTheGatewayPortOfThisRunOnTheLoopback) {
  // Runs once with the port from the environment and once with it from config.json; both must
  // confine the page to that one port.
  for (bool from_environment : {true, false}) {
    SCOPED_TRACE(from_environment ? "port from MOSSGROVE_GATEWAY_PORT" : "port from the settings");
    // The gateway's port (nobody there but this recorder) and another
    // service on the loopback that the page has no business with.
    LoopbackHttpServer gateway([](const ReceivedRequest&) { return http_response(404, "Not Found"); });
    LoopbackHttpServer other([](const ReceivedRequest&) { return http_response(404, "Not Found"); });
    TempHome home;
    std::map<std::string, std::string> env;
    if (from_environment) {
      env["MOSSGROVE_GATEWAY_PORT"] = std::to_string(gateway.port());
    } else {
      // config.json is written before launch so that the program reads the gateway port from it.
      fs::create_directories(home.state_dir());
      std::ofstream(home.state_dir() / "config.json")
          << R"({"provider": null, "gateway": {"port": )" << gateway.port()
          << R"(, "auth": {"token": "0123456789abcdef0123456789abcdef"}}, "setupCompletedAt": null})";
    }
    DesktopSession s({.program = program(), .home = home.path(), .env = env, .attach = true});
    ASSERT_TRUE(s.wait_for("document.readyState === 'complete' && window.__MOSSGROVE_SHELL__"));
    // A script's ways to the loopback: requests and sockets, by address and by name.
    auto settled = s.execute_async(R"JS(
      const done = arguments[arguments.length - 1];
      const tries = [];
      for (const port of arguments[0]) {
        tries.push(fetch(`http://127.0.0.1:${port}/fetch`).then(() => 'answered', () => 'failed'));
        for (const host of ['127.0.0.1', 'localhost']) {
          tries.push(new Promise((resolve) => {
            try {
              const socket = new WebSocket(`ws://${host}:${port}/socket-${host}`);
              socket.onerror = socket.onclose = () => resolve('closed');
            } catch (e) { resolve('refused'); }
          }));
        }
      }
      Promise.all(tries).then(done);)JS",
                                   json::array({json::array({gateway.port(), other.port()})}));
    // Every try resolves whatever happens, so an array arriving means each attempt has settled.
    ASSERT_TRUE(settled.is_array()) << settled.dump();
    // Gives requests still in flight time to reach the recorders before they are read.
    std::this_thread::sleep_for(500ms);
    std::vector<std::string> reached;
    // Sorted because the tries run at once and reach the recorder in no fixed order.
    for (const auto& r : gateway.requests()) reached.push_back(r.target);
    std::sort(reached.begin(), reached.end());
    // The socket the chat opens. A ws: source admits http: to the same port
    // as well; that port is the gateway's.
    EXPECT_EQ(reached, (std::vector<std::string>{"/fetch", "/socket-127.0.0.1"})) << settled.dump();
    // The other service must get nothing at all, neither request nor socket handshake.
    EXPECT_EQ(other.request_count(), 0u) << settled.dump();
  }
}

TEST(AppWindow, PageCommandsReachTheRouterAndForeignFramesAreRefused) {
  TempHome home;
  DesktopSession s({.program = program(), .home = home.path(), .env = {}, .attach = true});
  ASSERT_TRUE(s.wait_for("window.__MOSSGROVE_SHELL__ && document.body"));

  auto identity = read_json(home.state_dir() / "device-identity.json");
  struct Case {
    std::string command;
    json args;
    json expected;
  } cases[] = {
      {"is_setup_complete", json::object(), {{"ok", false}}},
      {"get_gateway_state", json::object(), {{"ok", "Stopped"}}},
      {"verify_api_key", {{"provider", "nope"}, {"apiKey", "k"}}, {{"err", "unknown provider: nope"}}},
      {"no_such_command", json::object(), {{"err", "command no_such_command not found"}}},
      {"Get_gateway_state", json::object(), {{"err", "command Get_gateway_state not found"}}},
  };
  // Covers a plain success, an error passed back from the router, an unknown name, and a name that
  // differs from a known one only in case.
  for (auto& c : cases) EXPECT_EQ(invoke(s, c.command, c.args), c.expected) << c.command;

  // A record answer keeps its key order on the way to the page.
  auto device = s.execute_async(
      "const done = arguments[0];"
      "window.__MOSSGROVE_SHELL__.invoke('get_device_info', {state: 'ignored'}).then((v) => done(Object.keys(v).concat([v.device_id])));");
  // The keys must arrive as device_id then public_key, and the id appended after them must equal
  // the stored identity's deviceId, whatever the extra state argument says.
  EXPECT_EQ(device, json::array({"device_id", "public_key", identity["deviceId"]}));
  // A payload of the wrong type is rejected with a message that names both the argument and the
  // command.
  auto bad_payload = invoke(s, "sign_device_auth", {{"payload", 5}});
  ASSERT_TRUE(bad_payload.contains("err"));
  EXPECT_NE(bad_payload["err"].get<std::string>().find("payload"), std::string::npos);
  EXPECT_NE(bad_payload["err"].get<std::string>().find("sign_device_auth"), std::string::npos);

  auto version = s.execute_async("const done = arguments[0]; window.__MOSSGROVE_SHELL__.appVersion().then(done);");
  EXPECT_EQ(version, "0.2.0");

  // Inside a frame that is not the application's page the message handler is called directly,
  // bypassing invoke, and must answer with ok false and the refusal text.
  s.enter_foreign_frame();
  auto frame = s.execute_async(R"JS(
    const done = arguments[0];
    window.webkit.messageHandlers.mossgrove.postMessage(JSON.stringify({command: "get_config", args: {}}))
      .then((v) => done(JSON.parse(v)), (e) => done(String(e)));
  )JS");
  s.leave_frame();
  EXPECT_EQ(frame, (json{{"ok", false}, {"error", "command refused: the caller is not the application's page"}}));
}

TEST(AppWindow, CompletedSetupStartsTheGatewayAtLaunchAndClosingStopsItAndExitsZero) {
  TempHome home;
  auto exe = program_with_fake_gateway(home.path() / "install");
  auto state = home.state_dir();
  fs::create_directories(state);
  // setupCompletedAt holds text that is no timestamp, and the test still expects a gateway to
  // start at launch.
  std::ofstream(state / "config.json") << R"({"provider": null, "gateway": {"port": null, "auth": {"token": "0123456789abcdef0123456789abcdef"}}, "setupCompletedAt": "not even a time"})";
  int port = free_port();
  DesktopSession s({.program = exe, .home = home.path(), .env = {{"MOSSGROVE_GATEWAY_PORT", std::to_string(port)}}, .attach = true});
  ASSERT_TRUE(s.wait_for("window.__MOSSGROVE_SHELL__ && document.body"));

  // Every state change reaches the page as "gateway-state-changed".
  s.execute(
      "window.__seen = []; window.__MOSSGROVE_SHELL__.listen('gateway-state-changed', (p) => window.__seen.push(p));"
      "return null;");
  // Polls every 200 ms for up to 120 s until the page reports Running; app.log is printed if it
  // never does.
  auto running = Clock::now() + 120s;
  json state_now;
  while (Clock::now() < running) {
    state_now = invoke(s, "get_gateway_state");
    if (state_now == json{{"ok", "Running"}}) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(state_now, (json{{"ok", "Running"}})) << read_all(state / "app.log");
  auto pids = gateway_pids(state);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(alive(pids[0]));
  EXPECT_EQ(http("GET", "http://127.0.0.1:" + std::to_string(port) + "/", std::nullopt, 5).status, 200);

  // A restart through the page: the listener sees every step in order.
  s.execute("window.__seen = []; return null;");
  ASSERT_EQ(invoke(s, "restart_gateway"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(s.wait_for("window.__seen.length >= 4", 60s));
  // All four changes must arrive in exactly this order, none missing or repeated.
  EXPECT_EQ(s.execute("return window.__seen;"), json::array({"Stopping", "Stopped", "Starting", "Running"}));
  pids = gateway_pids(state);
  // A second pid means the restart spawned a new process; the first must no longer be alive.
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_FALSE(alive(pids[0]));
  EXPECT_TRUE(alive(pids[1]));

  s.close_window();
  auto status = s.program().wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << s.stderr_text();
  EXPECT_FALSE(alive(pids[1]));
  // The helper's status 0, not 200, is expected here, since the port must no longer answer once
  // the program has exited.
  EXPECT_EQ(http("GET", "http://127.0.0.1:" + std::to_string(port) + "/", std::nullopt, 2).status, 0);
}

// The ids in the program's "gateway process spawned pid=Some(N) gen=G" lines.
std::vector<pid_t> spawned_gateways(const fs::path& state_dir) {
  std::vector<pid_t> pids;
  std::istringstream in(read_all(state_dir / "gateway.log"));
  const std::string marker = "gateway process spawned pid=Some(";
  for (std::string line; std::getline(in, line);) {
    // The digits right after the marker are taken; stoi stops at the closing ')'. Since
    // gateway.log is read, this also counts starts of the real gateway, which writes no
    // fake-gateway.pids.
    if (auto at = line.find(marker); at != std::string::npos) pids.push_back(std::stoi(line.substr(at + marker.size())));
  }
  return pids;
}

// Whatever gateway a test's programs spawned goes when the test ends, also
// when it fails: nothing else would end a gateway whose program was killed.
struct GatewayReaper {
  fs::path state_dir;
  ~GatewayReaper() {
    // A negative pid signals the whole process group the gateway leads, so what it started goes
    // too; errors for groups already gone are ignored.
    for (pid_t pid : spawned_gateways(state_dir)) ::kill(-pid, SIGKILL);
  }
};

// Polls every 10 ms; a zombie counts as gone, as alive decides.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (alive(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A non-null setupCompletedAt, so each launch in this HOME starts its gateway at once.
void write_completed_setup(const fs::path& state) {
  fs::create_directories(state);
  std::ofstream(state / "config.json") << R"({"provider": null, "gateway": {"port": null, "auth": {"token": "0123456789abcdef0123456789abcdef"}}, "setupCompletedAt": "2026-01-01T00:00:00+00:00"})";
}

// Waits until the n-th gateway of this state directory answers on `port`.
bool gateway_answers(const fs::path& state, std::size_t n, int port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // Both must hold: the n-th start is recorded and the port answers 200, so an answer from
    // before the n-th gateway began is not enough by itself.
    if (gateway_pids(state).size() >= n &&
        http("GET", "http://127.0.0.1:" + std::to_string(port) + "/", std::nullopt, 2).status == 200) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A HOME with setup completed and a copy of the program beside a stand-in
// gateway; every gateway it spawns goes with it.
class FakeGatewayHome {
 public:
  // Members are built before this body in declaration order, so home_ already exists when exe_ and
  // reaper_ use it.
  FakeGatewayHome() { write_completed_setup(home_.state_dir()); }
  fs::path state() const { return home_.state_dir(); }

  // Launches the program; empty unless its `n`-th gateway came to answer.
  std::unique_ptr<DesktopSession> launch(std::size_t n) {
    // attach is false here, unlike the tests that drive the page.
    auto s = std::make_unique<DesktopSession>(DesktopSession::Options{
        .program = exe_, .home = home_.path(), .env = {{"MOSSGROVE_GATEWAY_PORT", std::to_string(port_)}}, .attach = false});
    // On timeout, app.log and the program's standard error are logged as a test failure and no
    // session is returned.
    if (gateway_answers(state(), n, port_, 60s)) return s;
    ADD_FAILURE() << "no gateway answered\n" << read_all(state() / "app.log") << s->stderr_text();
    return nullptr;
  }

 private:
  TempHome home_;
  // Declared after home_ because both use it; destruction runs in reverse, so the reaper kills
  // gateways before the temporary home goes.
  fs::path exe_ = program_with_fake_gateway(home_.path() / "install");
  GatewayReaper reaper_{home_.state_dir()};
  int port_ = free_port();
};

// The warn and error records of the program on standard error.
std::vector<std::string> warnings_in(const std::string& err) {
  std::vector<std::string> found;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // Keeps only the lines whose level is warning or error for a mossgrove target.
    if (line.find(" warning mossgrove") != std::string::npos || line.find(" error mossgrove") != std::string::npos)
      found.push_back(line);
  }
  return found;
}

TEST(AppWindow, ALaunchNarrowsTheModesAnEarlierVersionLeftAndClosingItPrintsNoWarning) {
  TempHome home;
  auto exe = program_with_fake_gateway(home.path() / "install");
  auto state = home.state_dir();
  write_completed_setup(state);
  GatewayReaper reaper{state};
  // As an earlier version left them: a 0755 folder and 0644 logs.
  ::chmod(state.c_str(), 0755);
  for (const char* log : {"app.log", "gateway.log"}) {
    std::ofstream(state / log) << "[2026-01-01T00:00:00+00:00] an earlier line\n";
    ::chmod((state / log).c_str(), 0644);
  }
  int port = free_port();
  DesktopSession s({.program = exe, .home = home.path(), .env = {{"MOSSGROVE_GATEWAY_PORT", std::to_string(port)}}, .attach = true});
  ASSERT_TRUE(s.wait_for("window.__MOSSGROVE_SHELL__ && document.body"));
  // First the gateway must answer on the port, then the page must report Running, in that order.
  ASSERT_TRUE(gateway_answers(state, 1, port, 120s)) << read_all(state / "app.log");
  auto running = Clock::now() + 60s;
  while (Clock::now() < running && invoke(s, "get_gateway_state") != json{{"ok", "Running"}}) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(invoke(s, "get_gateway_state"), (json{{"ok", "Running"}}));

  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state / "app.log"), 0600u);
  EXPECT_EQ(mode_of(state / "gateway.log"), 0600u);
  // rfind at position 0 checks the old line is still first: the launch appended to app.log and did
  // not replace it.
  EXPECT_EQ(read_all(state / "app.log").rfind("[2026-01-01T00:00:00+00:00] an earlier line\n", 0), 0u);
  // The health line for this port proves gateway.log is still written after its mode changed.
  EXPECT_NE(read_all(state / "gateway.log").find("gateway healthy on port " + std::to_string(port)), std::string::npos);

  // A normal close while the gateway runs: nothing on standard error.
  s.close_window();
  ASSERT_EQ(s.program().wait_exit(30s), 0);
  EXPECT_EQ(warnings_in(s.stderr_text()), std::vector<std::string>{}) << s.stderr_text();
  // Not just free of warnings: standard error must be entirely empty.
  EXPECT_EQ(s.stderr_text(), "");
}

TEST(AppWindow, KillingTheProgramWithSigkillTakesItsGatewayAlong) {
  FakeGatewayHome fx;
  // Twenty launches share one HOME, so round n waits for the n-th recorded pid and takes the
  // newest.
  for (std::size_t round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    auto s = fx.launch(round);
    ASSERT_TRUE(s);
    pid_t gateway = gateway_pids(fx.state()).back();
    ASSERT_TRUE(alive(gateway));
    ASSERT_EQ(::kill(s->program().pid(), SIGKILL), 0);
    // A program killed by SIGKILL is expected to report 128 + 9.
    ASSERT_EQ(s->program().wait_exit(10s), 128 + SIGKILL);
    // The gateway must be gone within a second, although its program could run no clean-up at all.
    ASSERT_TRUE(gone_within(gateway, 1s));
  }
}

TEST(AppWindow, TerminationSignalsCloseLikeTheWindowStoppingTheGatewayAndExitingZero) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // A fresh home for each signal, so no state from the previous round carries over.
    FakeGatewayHome fx;
    auto s = fx.launch(1);
    ASSERT_TRUE(s);
    pid_t gateway = gateway_pids(fx.state()).back();
    ASSERT_EQ(::kill(s->program().pid(), sig), 0);
    auto status = s->program().wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << s->stderr_text();
    EXPECT_FALSE(alive(gateway));
    // A clean close removes the record of the spawned gateway, so the next start finds nothing to
    // act on.
    EXPECT_FALSE(fs::exists(fx.state() / "gateway-process.json"));
  }
}

TEST(AppWindow, ThePageReachesItsGatewayPastAnyProxyOfTheEnvironment) {
  struct Case {
    const char* http;
    const char* https;
    const char* no_proxy;
  };
  // Both spellings of the proxy variables are tried, lower case and upper case.
  for (const Case& c : {Case{"http_proxy", "https_proxy", "no_proxy"}, Case{"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}}) {
    SCOPED_TRACE(c.http);
    TempHome home;
    auto exe = program_with_fake_gateway(home.path() / "install");
    auto state = home.state_dir();
    write_completed_setup(state);
    GatewayReaper reaper{state};
    // The proxy answers 502 to anything, so a request routed through it could never reach the
    // gateway.
    LoopbackHttpServer proxy([](const ReceivedRequest&) { return http_response(502, "Bad Gateway"); });
    int port = free_port();
    // Without the driver (the automation link would take the proxy too): the
    // chat view connects by itself once the gateway runs.
    DesktopSession s({.program = exe,
                      .home = home.path(),
                      .env = {{"MOSSGROVE_GATEWAY_PORT", std::to_string(port)},
                              {"WEBKIT_INSPECTOR_SERVER", ""},
                              {c.http, proxy.url("")},
                              {c.https, proxy.url("")},
                              {c.no_proxy, "localhost"}},
                      .attach = false});
    ASSERT_TRUE(gateway_answers(state, 1, port, 120s)) << read_all(state / "app.log");
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && read_all(state / "fake-gateway.upgrades").empty() && proxy.request_count() == 0) {
      std::this_thread::sleep_for(100ms);
    }
    std::string upgrades = read_all(state / "fake-gateway.upgrades");
    EXPECT_EQ(upgrades.substr(0, upgrades.find('\n') + 1), "GET /\n");
    std::vector<std::string> proxied;
    for (const auto& r : proxy.requests()) proxied.push_back(r.method + " " + r.target);
    // The proxy must have received nothing at all.
    EXPECT_EQ(proxied, std::vector<std::string>{});
  }
}

// With the real bundled gateway: after a SIGKILL of the program, the next
// launch comes up with one gateway, not a restart loop against a stale one.
TEST(AppWindow, ARelaunchAfterSigkillReachesRunningWithOneGateway) {
  TempHome home;
  auto state = home.state_dir();
  write_completed_setup(state);
  GatewayReaper reaper{state};
  int port = free_port();
  std::map<std::string, std::string> env = {{"MOSSGROVE_GATEWAY_PORT", std::to_string(port)}};
  // Counts the lines ending with this port's health message; one per gateway that came up healthy.
  auto healthy_lines = [&] {
    std::size_t n = 0;
    std::istringstream in(read_all(state / "gateway.log"));
    for (std::string line; std::getline(in, line);) n += line.ends_with("gateway healthy on port " + std::to_string(port));
    return n;
  };
  {
    // Kept in its own scope so the first session is destroyed before the second launch begins.
    DesktopSession first({.program = program(), .home = home.path(), .env = env, .attach = false});
    auto deadline = Clock::now() + 120s;
    while (healthy_lines() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(healthy_lines(), 1u) << read_all(state / "gateway.log");
    ASSERT_EQ(::kill(first.program().pid(), SIGKILL), 0);
    ASSERT_EQ(first.program().wait_exit(10s), 128 + SIGKILL);
    // The killed program's gateway, the last start in gateway.log, must be gone within a second.
    EXPECT_TRUE(gone_within(spawned_gateways(state).back(), 1s));
  }

  DesktopSession again({.program = program(), .home = home.path(), .env = env, .attach = true});
  ASSERT_TRUE(again.wait_for("window.__MOSSGROVE_SHELL__ && document.body"));
  json now;
  auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline) {
    now = invoke(again, "get_gateway_state");
    if (now == json{{"ok", "Running"}}) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(now, (json{{"ok", "Running"}})) << read_all(state / "app.log") << read_all(state / "gateway.log");
  // Waits up to 60 s for the status text the page shows.
  EXPECT_TRUE(again.wait_for("document.body.innerText.includes('已连接')", 60s));
  // Still Running and connected a while later: no exit, no restart.
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(invoke(again, "get_gateway_state"), (json{{"ok", "Running"}}));
  EXPECT_EQ(again.execute("return document.body.innerText.includes('已连接');"), true);
  auto spawned = spawned_gateways(state);
  // Exactly two starts in gateway.log: the killed run's and this one's, with no restart loop in
  // between.
  ASSERT_EQ(spawned.size(), 2u) << read_all(state / "gateway.log");
  EXPECT_FALSE(alive(spawned[0]));
  EXPECT_TRUE(alive(spawned[1]));
  // No app.log: the relaunch wrote nothing to the program's own log.
  EXPECT_FALSE(fs::exists(state / "app.log")) << read_all(state / "app.log");

  again.close_window();
  ASSERT_EQ(again.program().wait_exit(30s), 0);
  // Closing the window must end the second gateway within five seconds.
  EXPECT_TRUE(gone_within(spawned[1], 5s));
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
  // The identity error starts a line of its own after the earlier output.
  EXPECT_NE(err.find("\nfailed to load/create device identity: "), std::string::npos) << err;
  // The file in the way is left untouched.
  EXPECT_EQ(read_all(home.path() / ".mossgrove"), "not a folder");
}

TEST(AppWindow, ADamagedSettingsFileIsReportedOnStandardErrorWithoutItsSecrets) {
  TempHome home;
  auto state = home.state_dir();
  fs::create_directories(state);
  const std::string key = "sk-live-0123456789SECRET", token = "fedcba9876543210fedcba9876543210";
  // The JSON is cut short, with the provider object never closed, so parsing fails while both
  // secrets sit in the text.
  std::ofstream(state / "config.json") << R"({"provider": {"provider_type": "openai", "api_key": ")" << key
                                       << R"(", "gateway": {"auth": {"token": ")" << token << R"("}})";
  DesktopSession s({.program = program(), .home = home.path(), .env = {}, .attach = false});
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && s.stderr_text().find("Failed to parse config file") == std::string::npos)
    std::this_thread::sleep_for(100ms);
  auto err = s.stderr_text();
  EXPECT_NE(err.find("warning mossgrove_lib::config_store] Failed to parse config file " +
                     (state / "config.json").string() + ", using defaults: "),
            std::string::npos)
      << err;
  // Neither secret may appear in the reported parse error.
  EXPECT_EQ(err.find(key), std::string::npos) << err;
  EXPECT_EQ(err.find(token), std::string::npos) << err;
}

TEST(AppWindow, NoDisplayStopsTheProgramWithStatus101AndTheShellsError) {
  TempHome home;
  // Started as a plain child, not a session, with empty DISPLAY and WAYLAND_DISPLAY and
  // GDK_BACKEND=x11, so GTK finds no display.
  Child child({program().string()},
              {{"HOME", home.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}},
              home.path() / "stdout", home.path() / "stderr");
  auto status = child.wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  // Status 101 is expected when start-up fails this way.
  EXPECT_EQ(*status, 101);
  auto err = read_all(home.path() / "stderr");
  EXPECT_NE(err.find("error while running Mossgrove: failed to initialise GTK: no display\n"), std::string::npos) << err;
  // The shell failed before its event loop: start-up never ran.
  EXPECT_FALSE(fs::exists(home.state_dir()));
}

}  // namespace
}  // namespace mossgrove::testing
