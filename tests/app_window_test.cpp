// The built program in its real window under Xvfb, with a temporary HOME:
// first launch, the command bridge with the real router, the gateway state
// event, automatic start and close-time stop, and a fatal start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "device_identity.h"
#include "file_io.h"
#include "support/desktop_session.h"
#include "support/loopback_http_server.h"
#include "support/temp_home.h"

// Last: Xlib defines macros (Status, None, Bool) that the headers above use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace mossgrove::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

fs::path program() { return fs::path(MOSSGROVE_BUILD_DIR) / "mossgrove"; }

json read_json(const fs::path& p) { return json::parse(read_all(p), nullptr, false); }

// The files under `home` outside the state directory and the test's own
// session folder (X server, driver and program output). Mesa's shader cache,
// kept for every program that draws with OpenGL, is the graphics library's.
std::vector<std::string> written_outside_state(const fs::path& home) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    auto relative = it->path().lexically_relative(home).string();
    if (relative == ".mossgrove" || relative == "session" || relative == ".cache/mesa_shader_cache") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_directory()) found.push_back(relative);
  }
  std::sort(found.begin(), found.end());
  return found;
}

json invoke(DesktopSession& s, const std::string& command, const json& args = json::object()) {
  return s.execute_async(
      "const [command, args, done] = arguments;"
      "window.__MOSSGROVE_SHELL__.invoke(command, args).then((v) => done({ok: v}), (e) => done({err: e}));",
      json::array({command, args}));
}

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
// Asked to end, it takes FAKE_GATEWAY_TERM_MS to shut down, and notes that it did.
if (process.env.FAKE_GATEWAY_TERM_MS) {
  process.on("SIGTERM", () => setTimeout(() => {
    fs.appendFileSync(path.join(process.env.OPENCLAW_STATE_DIR, "fake-gateway.terminated"), `${process.pid}\n`);
    process.exit(0);
  }, Number(process.env.FAKE_GATEWAY_TERM_MS)));
}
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
  // The gateway refuses a connect from any other platform than the paired one.
  EXPECT_EQ(s.execute("return navigator.platform;"), std::string(kPairingPlatform));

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

  // The web view keeps no cache, storage or HSTS files of its own.
  again.close_window();
  ASSERT_EQ(again.program().wait_exit(30s), 0);
  EXPECT_EQ(written_outside_state(home.path()), std::vector<std::string>{});
}

TEST(AppWindow, ThePageReachesOnlyTheGatewayPortOfThisRunOnTheLoopback) {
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
    ASSERT_TRUE(settled.is_array()) << settled.dump();
    std::this_thread::sleep_for(500ms);
    std::vector<std::string> reached;
    for (const auto& r : gateway.requests()) reached.push_back(r.target);
    std::sort(reached.begin(), reached.end());
    // The socket the chat opens. A ws: source admits http: to the same port
    // as well; that port is the gateway's.
    EXPECT_EQ(reached, (std::vector<std::string>{"/fetch", "/socket-127.0.0.1"})) << settled.dump();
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
  for (auto& c : cases) EXPECT_EQ(invoke(s, c.command, c.args), c.expected) << c.command;

  // A record answer keeps its key order on the way to the page.
  auto device = s.execute_async(
      "const done = arguments[0];"
      "window.__MOSSGROVE_SHELL__.invoke('get_device_info', {state: 'ignored'}).then((v) => done(Object.keys(v).concat([v.device_id])));");
  EXPECT_EQ(device, json::array({"device_id", "public_key", identity["deviceId"]}));
  auto bad_payload = invoke(s, "sign_device_auth", {{"payload", 5}});
  ASSERT_TRUE(bad_payload.contains("err"));
  EXPECT_NE(bad_payload["err"].get<std::string>().find("payload"), std::string::npos);
  EXPECT_NE(bad_payload["err"].get<std::string>().find("sign_device_auth"), std::string::npos);

  auto version = s.execute_async("const done = arguments[0]; window.__MOSSGROVE_SHELL__.appVersion().then(done);");
  EXPECT_EQ(version, "0.2.0");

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
  std::ofstream(state / "config.json") << R"({"provider": null, "gateway": {"port": null, "auth": {"token": "0123456789abcdef0123456789abcdef"}}, "setupCompletedAt": "not even a time"})";
  int port = free_port();
  DesktopSession s({.program = exe, .home = home.path(), .env = {{"MOSSGROVE_GATEWAY_PORT", std::to_string(port)}}, .attach = true});
  ASSERT_TRUE(s.wait_for("window.__MOSSGROVE_SHELL__ && document.body"));

  // Every state change reaches the page as "gateway-state-changed".
  s.execute(
      "window.__seen = []; window.__MOSSGROVE_SHELL__.listen('gateway-state-changed', (p) => window.__seen.push(p));"
      "return null;");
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
  EXPECT_EQ(s.execute("return window.__seen;"), json::array({"Stopping", "Stopped", "Starting", "Running"}));
  pids = gateway_pids(state);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_FALSE(alive(pids[0]));
  EXPECT_TRUE(alive(pids[1]));

  s.close_window();
  auto status = s.program().wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << s.stderr_text();
  EXPECT_FALSE(alive(pids[1]));
  EXPECT_EQ(http("GET", "http://127.0.0.1:" + std::to_string(port) + "/", std::nullopt, 2).status, 0);
}

// The ids in the program's "gateway process spawned pid=Some(N) gen=G" lines.
std::vector<pid_t> spawned_gateways(const fs::path& state_dir) {
  std::vector<pid_t> pids;
  std::istringstream in(read_all(state_dir / "gateway.log"));
  const std::string marker = "gateway process spawned pid=Some(";
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find(marker); at != std::string::npos) pids.push_back(std::stoi(line.substr(at + marker.size())));
  }
  return pids;
}

// Whatever gateway a test's programs spawned goes when the test ends, also
// when it fails: nothing else would end a gateway whose program was killed.
struct GatewayReaper {
  fs::path state_dir;
  ~GatewayReaper() {
    for (pid_t pid : spawned_gateways(state_dir)) ::kill(-pid, SIGKILL);
  }
};

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (alive(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void write_completed_setup(const fs::path& state) {
  fs::create_directories(state);
  std::ofstream(state / "config.json") << R"({"provider": null, "gateway": {"port": null, "auth": {"token": "0123456789abcdef0123456789abcdef"}}, "setupCompletedAt": "2026-01-01T00:00:00+00:00"})";
}

// Waits until the n-th gateway of this state directory answers on `port`.
bool gateway_answers(const fs::path& state, std::size_t n, int port, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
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
  FakeGatewayHome() { write_completed_setup(home_.state_dir()); }
  fs::path state() const { return home_.state_dir(); }

  // Launches the program, with `env` added; empty unless its `n`-th gateway came to answer.
  std::unique_ptr<DesktopSession> launch(std::size_t n, std::map<std::string, std::string> env = {}) {
    env["MOSSGROVE_GATEWAY_PORT"] = std::to_string(port_);
    auto s = std::make_unique<DesktopSession>(DesktopSession::Options{
        .program = exe_, .home = home_.path(), .env = std::move(env), .attach = false});
    if (gateway_answers(state(), n, port_, 60s)) return s;
    ADD_FAILURE() << "no gateway answered\n" << read_all(state() / "app.log") << s->stderr_text();
    return nullptr;
  }

 private:
  TempHome home_;
  fs::path exe_ = program_with_fake_gateway(home_.path() / "install");
  GatewayReaper reaper_{home_.state_dir()};
  int port_ = free_port();
};

// The warn and error records of the program on standard error.
std::vector<std::string> warnings_in(const std::string& err) {
  std::vector<std::string> found;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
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
  ASSERT_TRUE(gateway_answers(state, 1, port, 120s)) << read_all(state / "app.log");
  auto running = Clock::now() + 60s;
  while (Clock::now() < running && invoke(s, "get_gateway_state") != json{{"ok", "Running"}}) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(invoke(s, "get_gateway_state"), (json{{"ok", "Running"}}));

  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state / "app.log"), 0600u);
  EXPECT_EQ(mode_of(state / "gateway.log"), 0600u);
  EXPECT_EQ(read_all(state / "app.log").rfind("[2026-01-01T00:00:00+00:00] an earlier line\n", 0), 0u);
  EXPECT_NE(read_all(state / "gateway.log").find("gateway healthy on port " + std::to_string(port)), std::string::npos);

  // A normal close while the gateway runs: nothing on standard error.
  s.close_window();
  ASSERT_EQ(s.program().wait_exit(30s), 0);
  EXPECT_EQ(warnings_in(s.stderr_text()), std::vector<std::string>{}) << s.stderr_text();
  EXPECT_EQ(s.stderr_text(), "");
}

TEST(AppWindow, KillingTheProgramWithSigkillTakesItsGatewayAlong) {
  FakeGatewayHome fx;
  for (std::size_t round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    auto s = fx.launch(round);
    ASSERT_TRUE(s);
    pid_t gateway = gateway_pids(fx.state()).back();
    ASSERT_TRUE(alive(gateway));
    ASSERT_EQ(::kill(s->program().pid(), SIGKILL), 0);
    ASSERT_EQ(s->program().wait_exit(10s), 128 + SIGKILL);
    ASSERT_TRUE(gone_within(gateway, 1s));
  }
}

// The shown windows on `display` that process `pid` owns (by _NET_WM_PID), or -1
// when the display cannot be opened. `close` asks each of them to close as a
// window manager does for the close button (WM_DELETE_WINDOW).
int windows_of(const std::string& display, pid_t pid, bool close = false) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return -1;
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  std::function<int(Window)> visit = [&](Window w) {
    int found = 0;
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success && data) {
      XWindowAttributes attributes;
      if (count == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid) &&
          XGetWindowAttributes(dpy, w, &attributes) && attributes.map_state == IsViewable) {
        ++found;
        if (close) {
          XEvent ev{};
          ev.xclient.type = ClientMessage;
          ev.xclient.window = w;
          ev.xclient.message_type = protocols;
          ev.xclient.format = 32;
          ev.xclient.data.l[0] = static_cast<long>(delete_window);
          ev.xclient.data.l[1] = CurrentTime;
          XSendEvent(dpy, w, False, NoEventMask, &ev);
        }
      }
      XFree(data);
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; ++i) found += visit(children[i]);
      if (children) XFree(children);
    }
    return found;
  };
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows may go while walked
  int found = visit(DefaultRootWindow(dpy));
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return found;
}

TEST(AppWindow, ClosingTakesTheWindowAwayAtOnceAndExitsOnceTheGatewayHasEndedByItself) {
  FakeGatewayHome fx;
  auto s = fx.launch(1, {{"FAKE_GATEWAY_TERM_MS", "2000"}});
  ASSERT_TRUE(s);
  const pid_t program = s->program().pid();
  const pid_t gateway = gateway_pids(fx.state()).back();
  ASSERT_GT(windows_of(s->display(), program), 0);

  const auto closed = Clock::now();
  ASSERT_GT(windows_of(s->display(), program, true), 0);
  auto window_gone = Clock::now() + 1500ms;
  while (windows_of(s->display(), program) != 0 && Clock::now() < window_gone) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(windows_of(s->display(), program), 0);
  // The gateway is still shutting down, and the program waits for it.
  EXPECT_TRUE(alive(program));
  EXPECT_TRUE(alive(gateway));

  auto status = s->program().wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << s->stderr_text();
  EXPECT_GE(Clock::now() - closed, 2s);
  EXPECT_EQ(read_all(fx.state() / "fake-gateway.terminated"), std::to_string(gateway) + "\n");
  EXPECT_FALSE(alive(gateway));
}

TEST(AppWindow, TerminationSignalsCloseLikeTheWindowStoppingTheGatewayAndExitingZero) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    FakeGatewayHome fx;
    auto s = fx.launch(1);
    ASSERT_TRUE(s);
    pid_t gateway = gateway_pids(fx.state()).back();
    ASSERT_EQ(::kill(s->program().pid(), sig), 0);
    auto status = s->program().wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << s->stderr_text();
    EXPECT_FALSE(alive(gateway));
    EXPECT_FALSE(fs::exists(fx.state() / "gateway-process.json"));
  }
}

TEST(AppWindow, ThePageReachesItsGatewayPastAnyProxyOfTheEnvironment) {
  struct Case {
    const char* http;
    const char* https;
    const char* no_proxy;
  };
  for (const Case& c : {Case{"http_proxy", "https_proxy", "no_proxy"}, Case{"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}}) {
    SCOPED_TRACE(c.http);
    TempHome home;
    auto exe = program_with_fake_gateway(home.path() / "install");
    auto state = home.state_dir();
    write_completed_setup(state);
    GatewayReaper reaper{state};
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
  auto healthy_lines = [&] {
    std::size_t n = 0;
    std::istringstream in(read_all(state / "gateway.log"));
    for (std::string line; std::getline(in, line);) n += line.ends_with("gateway healthy on port " + std::to_string(port));
    return n;
  };
  {
    DesktopSession first({.program = program(), .home = home.path(), .env = env, .attach = false});
    auto deadline = Clock::now() + 120s;
    while (healthy_lines() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(healthy_lines(), 1u) << read_all(state / "gateway.log");
    ASSERT_EQ(::kill(first.program().pid(), SIGKILL), 0);
    ASSERT_EQ(first.program().wait_exit(10s), 128 + SIGKILL);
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
  EXPECT_TRUE(again.wait_for("document.body.innerText.includes('已连接')", 60s));
  // Still Running and connected a while later: no exit, no restart.
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(invoke(again, "get_gateway_state"), (json{{"ok", "Running"}}));
  EXPECT_EQ(again.execute("return document.body.innerText.includes('已连接');"), true);
  auto spawned = spawned_gateways(state);
  ASSERT_EQ(spawned.size(), 2u) << read_all(state / "gateway.log");
  EXPECT_FALSE(alive(spawned[0]));
  EXPECT_TRUE(alive(spawned[1]));
  EXPECT_FALSE(fs::exists(state / "app.log")) << read_all(state / "app.log");

  again.close_window();
  ASSERT_EQ(again.program().wait_exit(30s), 0);
  EXPECT_TRUE(gone_within(spawned[1], 5s));
}

// The output of a command line.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

struct Shown {
  std::string id;
  int width = 0;
  int height = 0;
};

// The viewable windows titled "Mossgrove" on `display`.
std::vector<Shown> shown_windows(const std::string& display) {
  std::vector<Shown> shown;
  std::istringstream tree(output_of("xwininfo -display " + display + " -root -tree 2>/dev/null"));
  for (std::string line; std::getline(tree, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"((0x[0-9a-f]+) "Mossgrove")"))) continue;
    const std::string info = output_of("xwininfo -display " + display + " -id " + m[1].str() + " 2>/dev/null");
    std::smatch w, h;
    if (info.find("Map State: IsViewable") == std::string::npos) continue;
    if (!std::regex_search(info, w, std::regex(R"(Width: (\d+))")) || !std::regex_search(info, h, std::regex(R"(Height: (\d+))")))
      continue;
    shown.push_back({m[1].str(), std::stoi(w[1].str()), std::stoi(h[1].str())});
  }
  return shown;
}

// A fatal start-up shows its reason in a small dialog in place of the window,
// until it is closed (here by SIGTERM); the stderr line and status 101 stay.
void expect_fatal_dialog(DesktopSession& s, const std::string& reason, const std::string& shot) {
  auto deadline = Clock::now() + 60s;
  std::vector<Shown> shown;
  while (Clock::now() < deadline) {
    shown = shown_windows(s.display());
    if (shown.size() == 1 && shown[0].width < 800) break;
    if (s.program().wait_exit(0ms)) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(shown.size(), 1u) << "stderr: " << s.stderr_text();
  EXPECT_LT(shown[0].width, 800);  // the dialog; the window (800 or wider) is gone
  EXPECT_NE(s.stderr_text().find(reason), std::string::npos) << s.stderr_text();
  if (const char* dir = std::getenv("MOSSGROVE_TEST_SHOTS")) {
    (void)std::system(("import -display " + s.display() + " -window root " + dir + "/" + shot).c_str());
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(s.program().wait_exit(0ms).has_value()) << "the dialog did not wait";
  ::kill(s.program().pid(), SIGTERM);
  auto status = s.program().wait_exit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
}

TEST(AppWindow, IdentityThatCannotBeCreatedStopsStartUpWithStatus101) {
  TempHome home;
  // The state directory's name is taken by a file: nothing can be stored.
  std::ofstream(home.path() / ".mossgrove") << "not a folder";
  DesktopSession s({.program = program(), .home = home.path(), .env = {}, .attach = false});
  expect_fatal_dialog(s, "\nfailed to load/create device identity: ", "fatal-file-in-place.png");
  auto err = s.stderr_text();
  EXPECT_NE(err.find("failed to create state directory"), std::string::npos) << err;
  EXPECT_EQ(read_all(home.path() / ".mossgrove"), "not a folder");
}

TEST(AppWindow, AStateFolderOfAnotherUserIsNamedWithItsOwnerInADialogAndStatus101) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a folder to another user";
  TempHome home;
  fs::create_directories(home.state_dir());
  std::ofstream(home.state_dir() / "device-identity.json") << "{";
  ASSERT_EQ(::chown(home.state_dir().c_str(), 54321, 54321), 0);
  DesktopSession s({.program = program(), .home = home.path(), .env = {}, .attach = false});
  expect_fatal_dialog(s, "state directory " + quoted_path(home.state_dir()) + " belongs to uid 54321, not to this user",
                      "fatal-foreign-folder.png");
  EXPECT_EQ(s.stderr_text().find("terminate called"), std::string::npos) << s.stderr_text();
  EXPECT_EQ(read_all(home.state_dir() / "device-identity.json"), "{");
}

TEST(AppWindow, UnreadableSettingsAreKeptAsideAndTheWizardSaysWhere) {
  TempHome home;
  const std::string torn = R"({"provider": {"provider_type": "deepseek", "api_key": "sk-)";
  fs::create_directories(home.state_dir());
  std::ofstream(home.state_dir() / "config.json") << torn;
  DesktopSession s({.program = program(), .home = home.path(), .env = {}});
  ASSERT_TRUE(s.wait_for("document.querySelector('.setup-notice')")) << s.stderr_text();
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(home.state_dir())) {
    if (std::regex_match(e.path().filename().string(), std::regex(R"(config\.rejected-\d+\.json)"))) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_all(kept[0]), torn);
  EXPECT_EQ(s.execute("return document.querySelector('.setup-notice').textContent").get<std::string>(),
            "之前的设置无法读取，原文件已保留为 " + kept[0].string());
  // The start-up save went ahead with this run's token.
  EXPECT_EQ(read_json(home.state_dir() / "config.json")["gateway"]["auth"]["token"].get<std::string>().size(), 32u);
  if (const char* dir = std::getenv("MOSSGROVE_TEST_SHOTS")) {
    (void)std::system(("import -display " + s.display() + " -window root " + dir + "/wizard-notice.png").c_str());
  }
  s.close_window();
  EXPECT_EQ(s.program().wait_exit(30s), 0);
}

TEST(AppWindow, ARelativeHomeGivesTheGatewayTheSameStateFolderAsTheProgram) {
  TempHome home;
  auto exe = program_with_fake_gateway(home.path() / "install");
  // Started from the home's parent folder with HOME relative to it.
  const fs::path start = home.path() / "start.sh";
  std::ofstream(start) << "#!/bin/sh\ncd " << home.path().parent_path() << " && exec " << exe << "\n";
  fs::permissions(start, fs::perms::owner_all);
  const fs::path state = home.state_dir() / "rel" / ".mossgrove";
  fs::create_directories(state);
  std::ofstream(state / "config.json") << R"({"provider": null, "gateway": {"port": null, "auth": {"token": "0123456789abcdef0123456789abcdef"}}, "setupCompletedAt": "2026-01-01T00:00:00+00:00"})";
  const std::string relative = (home.path().filename() / ".mossgrove" / "rel").string();
  DesktopSession s({.program = start,
                    .home = home.path(),
                    .env = {{"HOME", relative}, {"MOSSGROVE_GATEWAY_PORT", std::to_string(free_port())}},
                    .attach = false});
  auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline && gateway_pids(state).empty() && !s.program().wait_exit(0ms))
    std::this_thread::sleep_for(200ms);
  ASSERT_EQ(gateway_pids(state).size(), 1u) << read_all(state / "app.log") << s.stderr_text();
  EXPECT_NE(read_all(state / "gateway.log").find("fake gateway listening"), std::string::npos);
  ::kill(s.program().pid(), SIGTERM);
  EXPECT_EQ(s.program().wait_exit(30s), 0);
}

TEST(AppWindow, ADamagedSettingsFileIsReportedOnStandardErrorWithoutItsSecrets) {
  TempHome home;
  auto state = home.state_dir();
  fs::create_directories(state);
  const std::string key = "sk-live-0123456789SECRET", token = "fedcba9876543210fedcba9876543210";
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
  EXPECT_EQ(err.find(key), std::string::npos) << err;
  EXPECT_EQ(err.find(token), std::string::npos) << err;
}

TEST(AppWindow, NoDisplayStopsTheProgramWithStatus101AndTheShellsError) {
  TempHome home;
  Child child({program().string()},
              {{"HOME", home.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}},
              home.path() / "stdout", home.path() / "stderr");
  auto status = child.wait_exit(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 101);
  auto err = read_all(home.path() / "stderr");
  EXPECT_NE(err.find("error while running Mossgrove: failed to initialise GTK: no display\n"), std::string::npos) << err;
  // The shell failed before its event loop: start-up never ran.
  EXPECT_FALSE(fs::exists(home.state_dir()));
}

}  // namespace
}  // namespace mossgrove::testing
