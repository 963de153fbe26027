// The gateway supervisor against small fake gateways (tests/fixtures/
// fake-gateway.mjs run by the bundled node), each test in its own HOME,
// resource directory and loopback port.
#include "gateway_manager.h"

#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "runtime.h"
#include "stale_gateway.h"
#include "support/files.h"
#include "support/gateway_test_support.h"
#include "support/loopback_http_server.h"
#include "support/record_sink.h"
#include "support/recording_app_handle.h"
#include "support/running_copy.h"
#include "support/temp_home.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Records captured by records_ read as "target|level|message", so the tests append a level and the
// message text to this prefix; the health checker's records use their own target in the same form.
const std::string kTarget = "mossgrove_lib::gateway_manager|";
// A 32-character token handed to the manager; the first start test checks that it reaches the
// child only in the environment and appears in no captured record.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// SetUp links whatever this returns as the runtime node, so every spawn in these tests runs the
// node that the build bundled under runtime/ when it exists, and the system one otherwise.
fs::path node_binary() {
  fs::path bundled = fs::path(MOSSGROVE_BUILD_DIR) / "runtime" / "node";
  if (fs::exists(bundled)) return bundled;
  return "/usr/bin/node";
}

// Encodes bytes as standard Base64 with '=' padding so that raw output such as "\xff\xfe" or
// "\r\n" can travel inside the JSON behaviour file. Each full group of three bytes is packed into
// a 24-bit value and cut into four 6-bit indices into t. For example, 4 bytes give one full group
// (4 characters) plus one leftover byte (2 characters and "=="), which is 8 characters in all.
std::string b64(const std::string& bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The condition stops before an incomplete group. With 5 bytes, the loop runs at i=0, then i=3
  // fails 5<5, which leaves two bytes for the branches below.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // A single leftover byte fills only 8 of the 12 bits needed for two characters, so two
  // characters are emitted and padded with two '='.
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// A start's result, handed from a worker thread to the test thread.
struct Outcome {
  // The value is written under the mutex so that the test thread polling get() never reads a
  // half-written Status. A later set replaces the earlier value.
  void set(Status s) {
    std::lock_guard hold(mutex);
    value.emplace(std::move(s));
  }
  // Returns a copy of the optional, so a caller can test has_value() and then call ok() on a fresh
  // copy without holding the lock.
  std::optional<Status> get() {
    std::lock_guard hold(mutex);
    return value;
  }
  std::mutex mutex;
  std::optional<Status> value;
};

// Runs start() as a task on the runtime so the test thread stays free to act while the start is
// still in progress: it can stop it, take its port or kill its child. The shared_ptr keeps the
// Outcome alive even if the test returns first.
Task<void> start_into(GatewayManager& manager, std::shared_ptr<Outcome> out) {
  Status s = co_await manager.start();
  out->set(std::move(s));
}

// These timings are short enough that each test ends in seconds. Tests copy them and change one
// field to reach a branch. For example, a health_deadline of 2500ms is what produces the message
// text "timed out after 2.5s", and a restart_cooldown of 400ms gives "waiting 400ms before
// auto-restart".
GatewayTimings quick() {
  GatewayTimings t;
  t.start_waits_for_stop = 3s;
  t.stop_waits_for_stop = 3s;
  t.stopping_poll = 50ms;
  t.health_deadline = 8s;
  t.probe_pause = 100ms;
  t.probe_timeout = 1s;
  t.terminate_wait = 3s;
  t.restart_cooldown = 400ms;
  return t;
}

// Kills a spawned child at the end of a test, also a failed one; the
// runtime's exit watcher reaps it.
struct KillSpawned {
  // The pid reported by the manager's spawned line. Only that process is killed, not its group.
  int pid;
  // The test is not the parent of this process, so it cannot call waitpid on it. Instead it gives
  // the /proc entry up to 5s to disappear, so the next test never finds it still running.
  ~KillSpawned() {
    ::kill(pid, SIGKILL);
    eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 5s);
  }
};

// Each test gets its own resource tree inside its TempHome. The tree holds runtime/node as a
// symlink, the fake gateway copied to the entry path, a state directory, a free loopback port and
// an app handle that records events. Members are destroyed in reverse order, so manager_ goes
// before rt_ and home_ goes last, after everything that uses its paths.
class GatewayManagerTest : public ::testing::Test {
 protected:
  // SetUp is called again by the spawn-failure test after resources_ is wiped. create_directories
  // accepts the state directory that already exists, and each call takes a new port and a new app
  // handle.
  void SetUp() override {
    resources_ = home_.path() / "resources";
    fs::create_directories(resources_ / "runtime");
    fs::create_directories(gateway() / "node_modules" / "openclaw");
    // The node is a symlink rather than a copy, so tests can replace or remove the runtime node
    // without touching the real binary, and relinking restores it.
    fs::create_symlink(node_binary(), resources_ / "runtime" / "node");
    fs::copy_file(fs::path(MOSSGROVE_SOURCE_DIR) / "tests/fixtures/fake-gateway.mjs", entry());
    fs::create_directories(home_.state_dir());
    port_ = free_port();
    // A port of 0 means no free port was found, and every later step would then target the wrong
    // port.
    ASSERT_NE(port_, 0);
    // The handle records every emitted state. Looping tests replace it before make() so that each
    // case starts with an empty list.
    app_ = std::make_shared<RecordingAppHandle>(resources_);
  }

  void TearDown() override {
    // The stop must run while the runtime still exists, because block_on drives it on rt_. Its
    // Status is ignored because the test body has already judged the outcome.
    if (manager_) (void)rt_.block_on(manager_->stop());
    rt_.shutdown();
  }

  fs::path gateway() const { return resources_ / "gateway"; }
  fs::path entry() const { return gateway() / "node_modules" / "openclaw" / "openclaw.mjs"; }
  fs::path gateway_log() const { return home_.state_dir() / "gateway.log"; }
  fs::path app_log() const { return home_.state_dir() / "app.log"; }

  // The fake reads this file from the gateway folder. Tests pass an array with one plan per spawn
  // they expect, and an empty object stands for a gateway that becomes healthy at once.
  void behave(const json& plan) { std::ofstream(gateway() / "behaviour.json") << plan.dump(); }

  // The spawned child leaves its process group and leaves a member in it:
  // the kill of the group then misses the child itself.
  void leave_the_group_on_spawn() {
    // Replaces the node link with a script. The script starts a background sleep that stays in the
    // new group, then execs perl under the same pid, and perl moves itself into its parent's
    // group. A kill of the group therefore reaches the sleep but not the pid the manager holds.
    fs::remove(resources_ / "runtime" / "node");
    std::ofstream(resources_ / "runtime" / "node")
        << "#!/bin/sh\n/bin/sleep 300 &\nexec /usr/bin/perl -e 'setpgrp(0, getpgrp(getppid())); sleep 300'\n";
    // Without execute permission the spawn would fail with EACCES, as in the "node not executable"
    // case below.
    fs::permissions(resources_ / "runtime" / "node", fs::perms::owner_all);
  }

  // Each call replaces manager_ without stopping the previous manager, so looping tests stop the
  // old one themselves before making another.
  GatewayManager& make(GatewayTimings timings = quick()) {
    manager_ = GatewayManager::create(app_, port_, kToken, timings);
    return *manager_;
  }

  // Blocks the test thread until the operation has finished on the runtime.
  Status run(Task<Status> op) { return rt_.block_on(std::move(op)); }

  // Reads the state under the same lock that set_state requires, so no reading falls between a
  // change and its emit. It returns a copy, not the guarded value.
  GatewayState state() {
    return rt_.block_on([](GatewayManager& m) -> Task<GatewayState> {
      auto locked = co_await m.state().lock();
      co_return *locked;
    }(*manager_));
  }

  // Every run of the fake in this gateway folder writes spawn-<n>.json, with its args, cwd, env,
  // pid and the pids of its children. n counts the fakes the test starts itself as well as the
  // ones the manager spawns. json::parse throws when the file is missing.
  json spawn_record(int n) const {
    std::ifstream in(gateway() / ("spawn-" + std::to_string(n) + ".json"));
    return json::parse(in);
  }
  // Counts consecutive files from spawn-0 and stops at the first gap. This is why looping tests
  // delete spawn-0 to spawn-3 before each case.
  int spawn_count() const {
    int n = 0;
    while (fs::exists(gateway() / ("spawn-" + std::to_string(n) + ".json"))) ++n;
    return n;
  }

  // The child of the n-th spawn, from our own spawned line (the fake may not
  // have started far enough to write its record yet).
  int spawned_pid(std::size_t n = 0) const {
    // Collects pids from the manager's own spawned lines in order. std::stoi reads the digits
    // after "Some(" and stops at the ')'. The result is -1 when fewer than n+1 spawns were logged,
    // which tests use to assert that no spawn happened.
    std::vector<int> pids;
    for (const auto& m : log_messages(gateway_log())) {
      const std::string prefix = "gateway process spawned pid=Some(";
      if (m.rfind(prefix, 0) == 0) pids.push_back(std::stoi(m.substr(prefix.size())));
    }
    return n < pids.size() ? pids[n] : -1;
  }

  // The manager writes this line only after a probe of its own child succeeds. Tests use its
  // absence to show that a start never counted as healthy.
  bool healthy_line_written() const {
    return contains(log_messages(gateway_log()), "gateway healthy on port " + std::to_string(port_));
  }

  // Succeeds only when the whole recorded sequence equals expected. A shorter prefix does not
  // count, and an extra state would keep it from ever matching.
  bool states_are(const std::vector<std::string>& expected, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return app_->states() == expected; }, limit);
  }

  // Declared first, so it is destroyed last and its directory outlives the runtime, the manager
  // and the reaper that reads gateway.log.
  TempHome home_;
  // Captures every log record emitted during the test. Loops clear it between cases so that a
  // match from an earlier case cannot pass a later one.
  ScopedRecords records_;
  fs::path resources_;
  std::uint16_t port_ = 0;
  std::shared_ptr<RecordingAppHandle> app_;
  Runtime rt_{4};
  // Destroyed before rt_, so the manager is released while the runtime it was made with still
  // exists.
  std::shared_ptr<GatewayManager> manager_;
  // Declared last, destroyed first... after TearDown's stop: a net for failures.
  GroupReaper reaper_{home_.state_dir() / "gateway.log"};
};

}  // namespace

TEST_F(GatewayManagerTest, ANewManagerIsStoppedWithEmptySlotAndZeroCounters) {
  auto& m = make();
  EXPECT_EQ(state(), GatewayState::Stopped);
  // child_pid() is a task, so it is driven to completion with block_on; an empty slot reads as
  // nullopt.
  EXPECT_EQ(rt_.block_on(m.child_pid()), std::nullopt);
  EXPECT_EQ(m.generation(), 0u);
  EXPECT_EQ(m.restart_count(), 0u);
  EXPECT_EQ(m.port(), port_);
  EXPECT_EQ(m.token(), kToken);
}

TEST_F(GatewayManagerTest, StartOfAHealthyGatewayRunsItAsSpecifiedAndStopEndsIt) {
  // A single empty plan is a gateway that answers 200 as soon as it listens.
  behave(json::array({json::object()}));
  auto& m = make();
  // Set before start() so that the spawn record shows what the child inherits. FORCE_COLOR=3
  // checks that the manager overrides it to "0".
  setenv("MOSSGROVE_TEST_INHERITED", "kept", 1);
  setenv("FORCE_COLOR", "3", 1);  // a terminal's wish does not reach the log
  Status started = run(m.start());
  unsetenv("FORCE_COLOR");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(state(), GatewayState::Running);
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Running"}));
  // The first start takes generation 1, and a healthy first run leaves the restart count at 0.
  EXPECT_EQ(m.generation(), 1u);
  EXPECT_EQ(m.restart_count(), 0u);

  auto pid = rt_.block_on(m.child_pid());
  ASSERT_TRUE(pid);
  auto glog = log_messages(gateway_log());
  // This gateway log line carries the pid and the generation; spawned_pid() parses it.
  EXPECT_TRUE(contains(glog, "gateway process spawned pid=Some(" + std::to_string(*pid) + ") gen=1"));
  EXPECT_TRUE(contains(glog, "gateway healthy on port " + std::to_string(port_)));
  EXPECT_TRUE(records_->contains(kTarget + "info|gateway start — generation=1"));
  EXPECT_TRUE(records_->contains(kTarget + "info|gateway is healthy on port " + std::to_string(port_)));
  EXPECT_TRUE(records_->contains(kTarget + "info|gateway state → running"));
  EXPECT_TRUE(records_->contains("mossgrove_lib::health_checker|debug|health probe port=" + std::to_string(port_) +
                                 " status=200 OK healthy=true"));
  // The app log is written only for fatal start failures and unexpected exits, so a clean start
  // and stop leave no file.
  EXPECT_FALSE(fs::exists(app_log()));

  // Command line (no token on it), working directory, environment.
  json spawned = spawn_record(0);
  // The arguments stop at --allow-unconfigured. The token travels only in OPENCLAW_GATEWAY_TOKEN,
  // which keeps it off the command line.
  EXPECT_EQ(spawned["args"], json({entry().string(), "gateway", "--port", std::to_string(port_),
                                   "--allow-unconfigured"}));
  EXPECT_EQ(fs::path(spawned["cwd"].get<std::string>()), gateway());
  EXPECT_EQ(spawned["env"]["OPENCLAW_STATE_DIR"], home_.state_dir().string());
  EXPECT_EQ(spawned["env"]["OPENCLAW_CONFIG_PATH"], (home_.state_dir() / "openclaw.json").string());
  EXPECT_EQ(spawned["env"]["OPENCLAW_GATEWAY_TOKEN"], kToken);
  EXPECT_EQ(spawned["env"]["OPENCLAW_NO_RESPAWN"], "1");
  EXPECT_EQ(spawned["env"]["OPENCLAW_LENIENT_CONFIG"], "1");
  EXPECT_EQ(spawned["env"]["OPENCLAW_DISABLE_BONJOUR"], "1");
  EXPECT_EQ(spawned["env"]["NO_COLOR"], "1");
  EXPECT_EQ(spawned["env"]["FORCE_COLOR"], "0");
  EXPECT_EQ(spawned["env"]["MOSSGROVE_TEST_INHERITED"], "kept");
  // The runtime folder is put in front of the inherited PATH. The test without PATH covers the
  // case where nothing is inherited.
  EXPECT_EQ(spawned["env"]["PATH"], (resources_ / "runtime").string() + ":" + std::getenv("PATH"));
  // Scans every captured record, of every level and target, for the raw token.
  for (const auto& r : records_->records()) EXPECT_EQ(r.find(kToken), std::string::npos) << r;
  // A process group id equal to the pid means the child leads its own group, so a kill of -pid
  // also reaches anything it starts.
  EXPECT_EQ(::getpgid(*pid), *pid);  // a process group of its own

  // Stop: Stopping then Stopped, the group gone, no log line, no restart.
  ASSERT_TRUE(run(m.stop()).ok());
  // A requested stop passes through Stopping, unlike the unexpected exit in a later test, which
  // goes from Running straight to Stopped.
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Running", "Stopping", "Stopped"}));
  EXPECT_TRUE(group_gone(*pid));
  EXPECT_TRUE(records_->contains(kTarget + "info|terminating gateway child pid=Some(" + std::to_string(*pid) + ")"));
  EXPECT_TRUE(records_->contains(kTarget + "info|gateway exited with status: signal: 9 (SIGKILL)"));
  // The stop moves the generation from 1 to 2, so the exit handler of spawn 1 sees the mismatch
  // and ignores the exit. It neither restarts the gateway nor writes "gateway exited" to the
  // gateway log.
  EXPECT_TRUE(eventually(
      [&] { return records_->contains(kTarget + "debug|exit handler: generation mismatch (spawn=1, current=2), ignoring"); },
      5s));
  // Waiting past the cooldown lets any restart that was wrongly scheduled show up as a second
  // spawn record.
  std::this_thread::sleep_for(quick().restart_cooldown + 300ms);
  EXPECT_EQ(spawn_count(), 1);
  EXPECT_EQ(state(), GatewayState::Stopped);
  EXPECT_FALSE(contains_prefix(log_messages(gateway_log()), "gateway exited"));
  EXPECT_FALSE(fs::exists(app_log()));

  // The next start takes generation 3.
  ASSERT_TRUE(run(m.start()).ok());
  // Each start and each stop advance the generation by one: the first start gives 1, the stop
  // gives 2, and this start gives 3.
  EXPECT_EQ(m.generation(), 3u);
  EXPECT_TRUE(contains_prefix(log_messages(gateway_log()), "gateway process spawned pid=Some("));
  EXPECT_TRUE(records_->contains(kTarget + "info|gateway start — generation=3"));
}

TEST_F(GatewayManagerTest, StartOnRunningAndStopOnStoppedChangeNothing) {
  behave(json::array({json::object()}));
  auto& m = make();
  // A stop on a manager that never started emits no state; it leaves only a debug record.
  ASSERT_TRUE(run(m.stop()).ok());
  EXPECT_TRUE(records_->contains(kTarget + "debug|gateway already stopped"));
  EXPECT_TRUE(app_->states().empty());

  ASSERT_TRUE(run(m.start()).ok());
  auto gen = m.generation();
  EXPECT_EQ(gen, 1u);  // still the first start of the run
  // A second start while Running returns ok without spawning and without taking a new generation.
  ASSERT_TRUE(run(m.start()).ok());
  EXPECT_EQ(m.generation(), gen);
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Running"}));
  EXPECT_TRUE(records_->contains(kTarget + "debug|gateway already running — skipping start"));
  EXPECT_EQ(spawn_count(), 1);
}

TEST_F(GatewayManagerTest, HealthyAfterADelayIsProbedUntilItAnswers200) {
  // The fake answers 503 until 700ms have passed. start() must keep probing until the first 200,
  // so it cannot return sooner.
  behave(json::array({{{"healthyAfterMs", 700}}}));
  auto& m = make();
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(m.start()).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 700ms);
  EXPECT_EQ(state(), GatewayState::Running);
  std::string p = std::to_string(port_);
  // A 503 answer is logged as unhealthy rather than ending the start, and the next probe follows
  // after probe_pause.
  EXPECT_TRUE(records_->contains("mossgrove_lib::health_checker|debug|health probe port=" + p +
                                 " status=503 Service Unavailable healthy=false"));
  bool refused_seen = false;
  // rfind(prefix, 0) == 0 is a starts-with test. The connection error text that follows "error: "
  // is not fixed, so only the prefix is matched.
  for (const auto& r : records_->records())
    refused_seen = refused_seen || r.rfind("mossgrove_lib::health_checker|debug|health probe port=" + p + " error: ", 0) == 0;
  EXPECT_TRUE(refused_seen);  // the first probe went out before node was listening
}

TEST_F(GatewayManagerTest, AGatewayThatNeverAnswers200IsKilledAtTheDeadline) {
  // A gateway that always answers 503 never becomes healthy.
  behave(json::array({{{"status", 503}}}));
  auto t = quick();
  // 2500ms is written by short_duration as "2.5s", which is the form all three messages below
  // expect.
  t.health_deadline = 2500ms;
  auto& m = make(t);
  // A health timeout still returns ok. The failure is carried by start_error(), by the FATAL line
  // in the app log and by the final Stopped state.
  ASSERT_TRUE(run(m.start()).ok());
  EXPECT_EQ(state(), GatewayState::Stopped);
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Stopped"}));
  EXPECT_EQ(rt_.block_on(m.child_pid()), std::nullopt);
  int pid = spawned_pid();
  EXPECT_TRUE(group_gone(pid));
  EXPECT_TRUE(records_->contains(kTarget + "warning|gateway health check timed out after 2.5s"));
  EXPECT_TRUE(records_->contains(kTarget + "info|force-killing gateway child pid=Some(" + std::to_string(pid) + ")"));
  EXPECT_EQ(log_messages(app_log()), (std::vector<std::string>{"FATAL: gateway health check timed out after 2.5s"}));
  EXPECT_EQ(m.start_error(), "gateway health check timed out after 2.5s");
  // Its monitor logs the exit but never restarts: the state was not Running.
  EXPECT_TRUE(eventually([&] { return contains(log_messages(gateway_log()), "gateway exited: signal: 9 (SIGKILL) (gen=1)"); }, 5s));
  std::this_thread::sleep_for(t.restart_cooldown + 300ms);
  EXPECT_EQ(spawned_pid(1), -1);  // never spawned again
  EXPECT_FALSE(healthy_line_written());
}

TEST_F(GatewayManagerTest, AnExitWhileRunningRestartsAfterTheCooldown) {
  // Long enough after its 200 that a start on a busy machine still finds it alive.
  behave(json::array({{{"exitAfterHealthyMs", 1000}, {"exitCode", 3}}, json::object()}));
  auto& m = make();
  // The count as Running is announced: whoever sees Running sees it reset.
  auto counts = std::make_shared<std::pair<std::mutex, std::vector<std::uint32_t>>>();
  // Runs during each emit and reads restart_count at that moment. Two zeros show that the count is
  // already reset when Running is announced, on the restart as well as on the first start. m is
  // captured by reference because the fixture keeps the manager alive.
  app_->watch_emits([&m, counts](std::string_view, const json& payload) {
    if (payload != "Running") return;
    std::lock_guard hold(counts->first);
    counts->second.push_back(m.restart_count());
  });
  ASSERT_TRUE(run(m.start()).ok());
  // An unexpected exit goes from Running straight to Stopped with no Stopping, and then the
  // restart goes through Starting again.
  ASSERT_TRUE(states_are({"Starting", "Running", "Stopped", "Starting", "Running"}));
  EXPECT_EQ(m.generation(), 2u);
  EXPECT_EQ(m.restart_count(), 0u);  // the healthy restart reset it
  {
    std::lock_guard hold(counts->first);
    EXPECT_EQ(counts->second, (std::vector<std::uint32_t>{0, 0}));
  }
  EXPECT_EQ(spawn_count(), 2);
  auto glog = log_messages(gateway_log());
  EXPECT_TRUE(contains(glog, "gateway exited: exit code: 3 (gen=1)"));
  // The restart is spawn 1. The pid in its own record must match the pid in the manager's spawned
  // line for generation 2.
  EXPECT_TRUE(contains_prefix(glog, "gateway process spawned pid=Some(" + std::to_string(spawn_record(1)["pid"].get<int>()) + ") gen=2"));
  EXPECT_EQ(log_messages(app_log()), (std::vector<std::string>{"gateway unexpected exit — restart attempt 1/3"}));
  EXPECT_TRUE(records_->contains(kTarget + "warning|gateway unexpected exit — restart attempt 1/3"));
  EXPECT_TRUE(records_->contains(kTarget + "info|waiting 400ms before auto-restart"));
  // The exited child's process group is also gone, so nothing it started survives the restart.
  EXPECT_TRUE(group_gone(spawned_pid()));
}

TEST_F(GatewayManagerTest, AStopOrAStartDuringTheCooldownCallsTheRestartOff) {
  // Both variants run in one test. Each gets fresh spawn files, plan, app handle and manager, and
  // the records are cleared at the end.
  for (bool use_stop : {true, false}) {
    SCOPED_TRACE(use_stop ? "stop" : "start");
    for (int n = 0; n < 4; ++n) fs::remove(gateway() / ("spawn-" + std::to_string(n) + ".json"));
    behave(json::array({{{"exitAfterHealthyMs", 1000}}, json::object()}));
    auto t = quick();
    // A 1500ms cooldown leaves time to call stop or start between the exit, which shows as
    // Stopped, and the restart that would follow.
    t.restart_cooldown = 1500ms;
    app_ = std::make_shared<RecordingAppHandle>(resources_);
    auto& m = make(t);
    Status started = run(m.start());
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(states_are({"Starting", "Running", "Stopped"}));
    if (use_stop) {
      ASSERT_TRUE(run(m.stop()).ok());
    } else {
      // The start made during the cooldown spawns the only new gateway. The pending restart must
      // then not add another one.
      ASSERT_TRUE(run(m.start()).ok());  // the user's start: one new gateway
    }
    // Captured after the stop or start, so an unchanged generation after the cooldown shows that
    // the pending restart spawned nothing.
    auto gen = m.generation();
    std::this_thread::sleep_for(t.restart_cooldown + 500ms);
    EXPECT_EQ(m.generation(), gen);
    EXPECT_TRUE(eventually([&] {
      for (const auto& r : records_->records())
        if (r.rfind(kTarget + "debug|exit handler: generation changed during cooldown (spawn=1, current=", 0) == 0) return true;
      return false;
    }, 3s));
    // A stop leaves only the first spawn, while the user's start adds exactly one more.
    EXPECT_EQ(spawn_count(), use_stop ? 1 : 2);
    EXPECT_EQ(state(), use_stop ? GatewayState::Stopped : GatewayState::Running);
    // Stopping and clearing here keeps the second variant from matching records or a running child
    // left by the first.
    ASSERT_TRUE(run(m.stop()).ok());
    records_->clear();
  }
}

TEST_F(GatewayManagerTest, AChildThatExitsDuringStartUpEndsTheStartAtOnceWithItsStatus) {
  struct Case {
    json behaviour;
    std::string status;
  };
  // In the first case the child never listens and exits with code 2 after 100ms. In the second it
  // listens but would become healthy only after 100s, and exits with code 0 at 300ms. An exit with
  // code 0 during start-up is still a failure.
  for (const Case& c : {Case{{{"listen", false}, {"exitAfterMs", 100}, {"exitCode", 2}}, "exit code: 2"},
                        Case{{{"healthyAfterMs", 100000}, {"exitAfterMs", 300}, {"exitCode", 0}}, "exit code: 0"}}) {
    SCOPED_TRACE(c.status);
    for (int n = 0; n < 4; ++n) fs::remove(gateway() / ("spawn-" + std::to_string(n) + ".json"));
    fs::remove(app_log());
    behave(json::array({c.behaviour}));
    app_ = std::make_shared<RecordingAppHandle>(resources_);
    auto t = quick();
    // With a 90s deadline and the 10s bound below, only reacting to the exit can end start() in
    // time.
    t.health_deadline = 90s;  // the program's own: the exit must not wait for it
    auto& m = make(t);
    auto begin = std::chrono::steady_clock::now();
    Status r = run(m.start());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "gateway exited during start-up: " + c.status);
    EXPECT_EQ(m.start_error(), r.error());
    EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Stopped"}));
    EXPECT_EQ(log_messages(app_log()), (std::vector<std::string>{"FATAL: gateway exited during start-up: " + c.status}));
    EXPECT_TRUE(eventually([&] { return contains(log_messages(gateway_log()), "gateway exited: " + c.status + " (gen=1)"); }, 5s));
    std::this_thread::sleep_for(t.restart_cooldown + 300ms);
    // No restart follows, because the state never reached Running.
    EXPECT_EQ(spawn_count(), 1);  // never restarted
    EXPECT_EQ(state(), GatewayState::Stopped);
  }
}

TEST_F(GatewayManagerTest, APortAnsweredByAnotherProgramFailsTheStartAndSpawnsNothing) {
  behave(json::array({json::object()}));
  // Another server already answers 200 on its own port. port_ is switched to that port before
  // make(), so the manager is aimed at a port that is taken.
  auto other = std::make_unique<LoopbackHttpServer>(
      [](const ReceivedRequest&) { return http_response(200, "OK", "not ours"); });
  port_ = other->port();
  auto& m = make();
  // Whoever hears "Stopped" finds the reason already there.
  auto heard = std::make_shared<std::pair<std::mutex, std::vector<std::optional<std::string>>>>();
  // Reads start_error() at the moment Stopped is emitted. One entry equal to expected shows that
  // the reason is set before Stopped is announced, and that Stopped is announced once.
  app_->watch_emits([&m, heard](std::string_view, const json& payload) {
    if (payload != "Stopped") return;
    std::lock_guard hold(heard->first);
    heard->second.push_back(m.start_error());
  });
  Status r = run(m.start());
  ASSERT_FALSE(r.ok());
  std::string expected = "gateway port " + std::to_string(port_) + " is already in use by another process";
  EXPECT_EQ(r.error(), expected);
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Stopped"}));
  EXPECT_EQ(log_messages(app_log()), (std::vector<std::string>{"FATAL: " + expected}));
  // No spawned line at all: the port is checked before any spawn.
  EXPECT_EQ(spawned_pid(), -1);
  std::this_thread::sleep_for(quick().restart_cooldown + 300ms);
  EXPECT_EQ(state(), GatewayState::Stopped);
  EXPECT_EQ(spawn_count(), 0);
  EXPECT_EQ(m.start_error(), expected);
  {
    std::lock_guard hold(heard->first);
    EXPECT_EQ(heard->second, (std::vector<std::optional<std::string>>{expected}));
  }

  // The port is free again: the next start is healthy and the reason is gone.
  other.reset();
  ASSERT_TRUE(run(m.start()).ok());
  EXPECT_EQ(state(), GatewayState::Running);
  EXPECT_EQ(m.start_error(), std::nullopt);
}

namespace {

// A process started outside the manager, in a process group of its own, as
// a gateway of an earlier run would be found; `env` is added to the test's
// environment.
pid_t start_detached(const std::vector<std::string>& argv, const fs::path& cwd,
                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // Builds the argv and envp arrays that posix_spawn takes from the strings given.
  ExecArrays exec(argv, env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The _np call is a glibc extension that changes the child's working directory before the exec.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SETPGROUP with a group of 0 makes the child the leader of a new group whose id is its pid. A
  // kill of -pid then reaches everything it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value, not through pid, so any nonzero result
  // is mapped to -1 for the callers' ASSERT_GT. No PATH search is done, so args[0] must be a path;
  // every caller passes an absolute one.
  if (posix_spawn(&pid, exec.args()[0], &actions, &attr, exec.args(), exec.envp()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Ends a group started with start_detached and reaps its leader, also when
// the test fails.
struct DetachedReaper {
  // Leader of a group started with start_detached, and a child of this test process.
  pid_t pid;
  // The whole group is killed, then the leader is reaped. The test is its parent, so without the
  // waitpid it would stay a zombie.
  ~DetachedReaper() {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The id of a process that has ended.
pid_t ended_pid() {
  // The forked child exits at once. After the waitpid its pid no longer names a running process,
  // which makes it a record owner that has ended.
  pid_t pid = ::fork();
  // _exit skips atexit handlers and stdio flushing in the child, so this fork never triggers
  // mark_exit_of_a_copy.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

TEST_F(GatewayManagerTest, OnlyAnAnswerOfTheSpawnedChildMakesTheStartHealthy) {
  // Our child never listens; another process takes the port once it is spawned.
  behave(json::array({{{"listen", false}}}));
  auto t = quick();
  t.health_deadline = 2500ms;
  auto& m = make(t);
  auto outcome = std::make_shared<Outcome>();
  rt_.spawn(start_into(m, outcome));
  // Once the fake has written its record, the manager has spawned it and is probing. Only then
  // does another server take the port.
  ASSERT_TRUE(eventually([&] { return spawn_count() == 1; }, 10s));
  std::optional<mossgrove::testing::LoopbackHttpServer> other;
  // Binding could fail if something else already holds the port; ASSERT_NO_THROW turns that into a
  // failed test rather than an escaped exception.
  ASSERT_NO_THROW(other.emplace(
      [](const auto&) { return mossgrove::testing::http_response(200, "OK", "not the gateway"); }, port_));
  ASSERT_TRUE(eventually([&] { return outcome->get().has_value(); }, 10s));
  // As with other health timeouts, start() returns ok while start_error() carries the reason.
  EXPECT_TRUE(outcome->get()->ok());
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Stopped"}));
  EXPECT_FALSE(healthy_line_written());
  EXPECT_EQ(log_messages(app_log()), (std::vector<std::string>{"FATAL: gateway health check timed out after 2.5s"}));
  EXPECT_EQ(m.start_error(), "gateway health check timed out after 2.5s");
  // The probe got a 200 and still logged healthy=false, so a 200 alone, from a process that is not
  // the child, does not pass the health check.
  EXPECT_TRUE(records_->contains("mossgrove_lib::health_checker|debug|health probe port=" + std::to_string(port_) +
                                 " status=200 OK healthy=false"))
      << records_->text();
}

TEST_F(GatewayManagerTest, AStopEndsWithinItsBoundsWhenTheChildOutlivesTheKillOfItsGroup) {
  // After this, the spawned pid leaves its own group, so the group kill misses it.
  leave_the_group_on_spawn();
  auto t = quick();
  // A 60s deadline keeps the start inside its health check for the whole test. The 500ms
  // terminate_wait bounds how long the stop waits after its kill before giving up on the child.
  t.health_deadline = 60s;
  t.terminate_wait = 500ms;
  auto& m = make(t);
  auto outcome = std::make_shared<Outcome>();
  rt_.spawn(start_into(m, outcome));
  ASSERT_TRUE(eventually([&] { return spawned_pid() > 0; }, 10s));
  const int pid = spawned_pid();
  // Kills the stray perl process even if an assertion below fails, because no group kill reaches
  // it.
  KillSpawned kill_child{pid};
  // Waits until the process has really left its group. Before that, the group kill would still
  // reach it and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return identify_process(pid) && identify_process(pid)->pgid != pid; }, 10s));
  // In the slot: a stop that came before would find nothing to terminate.
  ASSERT_TRUE(eventually([&] { return rt_.block_on(m.child_pid()) == std::optional<int>(pid); }, 10s));

  // with_timeout yields an empty optional after 10s, so has_value() shows that stop() ended by
  // itself.
  auto stopped = rt_.block_on(with_timeout(m.stop(), 10s));
  ASSERT_TRUE(stopped.has_value()) << "the stop did not end";
  EXPECT_TRUE(stopped->ok());
  EXPECT_EQ(state(), GatewayState::Stopped);
  EXPECT_EQ(rt_.block_on(m.child_pid()), std::nullopt);
  EXPECT_TRUE(records_->contains(kTarget + "warning|gateway did not exit within 500ms, force killing"))
      << records_->text();
  // Its end reaches every waiter, the start's health check included, before the runtime goes.
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return outcome->get().has_value(); }, 10s));
}

TEST_F(GatewayManagerTest, AStartThatTimesOutEndsWithinItsBoundsWhenTheChildOutlivesTheKillOfItsGroup) {
  // As above, but the health check runs out: the start's own kill must not
  // wait for ever with the child lock held, or the next stop hangs in Stopping.
  leave_the_group_on_spawn();
  auto t = quick();
  // A 1500ms deadline makes the start time out while the child is still in the test's group, so it
  // is the start's own kill that meets the child that will not die.
  t.health_deadline = 1500ms;
  t.terminate_wait = 500ms;
  auto& m = make(t);
  auto outcome = std::make_shared<Outcome>();
  rt_.spawn(start_into(m, outcome));
  ASSERT_TRUE(eventually([&] { return spawned_pid() > 0; }, 10s));
  const int pid = spawned_pid();
  KillSpawned kill_child{pid};

  ASSERT_TRUE(eventually([&] { return outcome->get().has_value(); }, 10s)) << "the start did not end";
  // The timeout path still reports ok.
  EXPECT_TRUE(outcome->get()->ok());
  EXPECT_TRUE(records_->contains(kTarget + "info|force-killing gateway child pid=Some(" + std::to_string(pid) + ")"));
  EXPECT_TRUE(records_->contains(kTarget + "warning|gateway did not exit within 500ms, force killing"))
      << records_->text();
  EXPECT_EQ(state(), GatewayState::Stopped);
  EXPECT_EQ(rt_.block_on(m.child_pid()), std::nullopt);
  // The next start and stop reach their ends: the child lock is free.
  behave(json::array({json::object()}));
  fs::remove(resources_ / "runtime" / "node");
  fs::create_symlink(node_binary(), resources_ / "runtime" / "node");
  auto started = rt_.block_on(with_timeout(m.start(), 15s));
  ASSERT_TRUE(started.has_value()) << "the start did not end";
  EXPECT_TRUE(started->ok()) << started->error();
  auto stopped = rt_.block_on(with_timeout(m.stop(), 10s));
  ASSERT_TRUE(stopped.has_value()) << "the stop did not end";
  EXPECT_EQ(state(), GatewayState::Stopped);
}

TEST_F(GatewayManagerTest, OnlyAGatewayOfOursFromAnEarlierRunIsStoppedBeforeTheSpawn) {
  struct Case {
    std::string name;
    // Case fields, in order: whether the recorded process is our runtime running the fake or a
    // plain sleep; whether the record's start time matches the process or is off by one, as for a
    // reused id; whether the record's owner has ended; and whether the manager is expected to stop
    // the process.
    bool is_runtime;       // our bundled node, or some other program
    bool same_start_time;  // the recorded process, or one that reused its id
    bool owner_ended;      // the program that recorded it has ended
    bool stopped;
  };
  for (const Case& c : {Case{"ours, left behind", true, true, true, true},
                        Case{"another program", false, true, true, false},
                        Case{"a reused id", true, false, true, false},
                        Case{"its program still runs", true, true, false, false}}) {
    SCOPED_TRACE(c.name);
    for (int n = 0; n < 4; ++n) fs::remove(gateway() / ("spawn-" + std::to_string(n) + ".json"));
    fs::remove(app_log());
    behave(json::array({json::object()}));
    app_ = std::make_shared<RecordingAppHandle>(resources_);
    // Our runtime runs the fake with the test's port, so it listens there; the other program is a
    // sleep that listens nowhere.
    std::vector<std::string> argv = c.is_runtime ? std::vector<std::string>{(resources_ / "runtime" / "node").string(), entry().string(), "gateway", "--port", std::to_string(port_)}
                                                 : std::vector<std::string>{"/bin/sleep", "60"};
    pid_t old = start_detached(argv, gateway(), {{"OPENCLAW_STATE_DIR", home_.state_dir().string()}});
    ASSERT_GT(old, 0);
    DetachedReaper reap{old};
    if (c.is_runtime) {
      // The fake is given time to bind the port, so that a process that is kept goes on holding
      // it.
      ASSERT_TRUE(eventually([&] { return port_in_use(port_); }, 10s));
    }
    auto found = identify_process(old);
    ASSERT_TRUE(found);
    // startTime is moved by 1 for the reused-id case. An ended owner gets the pid of a finished
    // fork and a start time of 1; a live owner is this test process with its real start time.
    json record = {{"pid", old},
                   {"startTime", found->start_time + (c.same_start_time ? 0 : 1)},
                   {"bootId", boot_id()},
                   {"ownerPid", c.owner_ended ? ended_pid() : ::getpid()},
                   {"ownerStartTime", c.owner_ended ? 1 : identify_process(::getpid())->start_time}};
    std::ofstream(home_.state_dir() / "gateway-process.json") << record.dump();

    auto& m = make();
    Status r = run(m.start());
    // The only process looked at is the recorded one, and it is gone only when it was ours.
    EXPECT_EQ(identify_process(old).has_value(), !c.stopped);
    // A runtime process that is kept holds the port. The count of 1 is the old fake's own record,
    // so the manager spawned nothing.
    if (c.is_runtime && !c.stopped) {
      EXPECT_FALSE(r.ok());  // it still holds the port
      EXPECT_EQ(spawn_count(), 1);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(state(), GatewayState::Running);
      // After stopping our old fake the manager's child is spawn 1; with the sleep it is spawn 0.
      EXPECT_EQ(spawn_record(c.is_runtime ? 1 : 0)["pid"], *rt_.block_on(m.child_pid()));
    }
    EXPECT_EQ(records_->contains(kTarget + "warning|stopped a gateway left from an earlier run (pid=" + std::to_string(old) + ")"),
              c.stopped);
    (void)run(m.stop());
    records_->clear();
  }
}

TEST_F(GatewayManagerTest, AGatewayNamingOurStateFolderIsEndedWithoutARecordAndNoOtherIs) {
  struct Case {
    std::string name;
    std::string state_dir;  // the folder its OPENCLAW_STATE_DIR names, empty for none
    bool ended;
    // other_user runs the listener through setpriv as uid and gid 65534; other_program runs our
    // node with a plain listener and a sleep beside it in its group.
    bool other_user = false;  // a plain listener run as nobody, not the fake gateway
    bool other_program = false;  // our runtime running a plain listener, with a sleep in its group
  };
  const std::string ours = home_.state_dir().string();
  std::vector<Case> cases = {Case{"ours, without a record", ours, true},
                             Case{"another state folder", (home_.path() / "elsewhere").string(), false},
                             Case{"no state folder named", "", false},
                             Case{"another program naming our folder", ours, false, false, true}};
  // Only root can start a process as another user here.
  if (::geteuid() == 0) cases.push_back(Case{"another user's, naming our folder", ours, false, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int n = 0; n < 4; ++n) fs::remove(gateway() / ("spawn-" + std::to_string(n) + ".json"));
    fs::remove(app_log());
    fs::remove(home_.state_dir() / "gateway-process.json");
    behave(json::array({json::object()}));
    app_ = std::make_shared<RecordingAppHandle>(resources_);
    std::vector<std::pair<std::string, std::string>> env;
    if (!c.state_dir.empty()) env.emplace_back("OPENCLAW_STATE_DIR", c.state_dir);
    const std::string node = (resources_ / "runtime" / "node").string();
    const std::string listen = "require('http').createServer((q, s) => s.end('x')).listen(" +
                               std::to_string(port_) + ", '127.0.0.1')";
    // The sleep is spawned first, so the listener's group has two members and a kill of the group
    // would be visible.
    const std::string listen_beside_sleep =
        "require('child_process').spawn('/bin/sleep', ['300'], {stdio: 'ignore'}); " + listen;
    // The other-user case resolves the node symlink, runs from "/", and drops to uid and gid 65534
    // with no supplementary groups.
    pid_t old = c.other_user
                    ? start_orphan({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    fs::canonical(node).string(), "-e", listen},
                                   "/", env)
                : c.other_program
                    ? start_orphan({node, "-e", listen_beside_sleep}, gateway(), env)
                    : start_orphan({node, entry().string(), "gateway", "--port", std::to_string(port_)}, gateway(), env);
    ASSERT_GT(old, 0);
    // Not our child: gone once its port is free again.
    struct Reap {
      pid_t pid;
      std::uint16_t port;
      ~Reap() {
        ::kill(-pid, SIGKILL);
        eventually([&] { return !port_in_use(port); }, 5s);
      }
    } reap{old, port_};
    ASSERT_TRUE(eventually([&] { return port_in_use(port_); }, 10s));
    // Exactly one listener on the port, and it is the process just started.
    EXPECT_EQ(listeners_on_port(port_), std::vector<int>{old});
    // Confirms that the started process really carries the state folder named by the case, or
    // none.
    EXPECT_EQ(process_environment_value(old, "OPENCLAW_STATE_DIR"),
              c.state_dir.empty() ? std::nullopt : std::optional<std::string>(c.state_dir));

    auto& m = make();
    Status r = run(m.start());
    EXPECT_EQ(identify_process(old).has_value(), !c.ended);
    if (c.other_program) {
      // Nothing in its group was touched either.
      EXPECT_TRUE(eventually([&] { return count_in_group(old) == 2; }, 5s)) << count_in_group(old);
    }
    if (c.ended) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(state(), GatewayState::Running);
      EXPECT_EQ(spawn_record(1)["pid"], *rt_.block_on(m.child_pid()));
    } else {
      std::string expected = "gateway port " + std::to_string(port_) + " is already in use by another process";
      EXPECT_EQ(r.ok() ? "" : r.error(), expected);
      // For another user or another program nothing writes a spawn record. In the other two kept
      // cases the old fake wrote spawn-0 itself, so a count of 1 means the manager spawned
      // nothing.
      EXPECT_EQ(spawn_count(), c.other_user || c.other_program ? 0 : 1);
      EXPECT_EQ(log_messages(app_log()), (std::vector<std::string>{"FATAL: " + expected}));
    }
    EXPECT_EQ(records_->contains(kTarget + "warning|stopped a gateway left from an earlier run (pid=" +
                                 std::to_string(old) + ")"),
              c.ended);
    (void)run(m.stop());
    records_->clear();
  }
}

TEST_F(GatewayManagerTest, AGatewayNamingOurStateFolderIsKeptWhileTheProgramThatStartedItRuns) {
  // Its parent is this test program, a running copy of the starter, as with a
  // second window of ours: that window keeps its gateway.
  behave(json::array({json::object()}));
  // Started from this test process, which is a running copy of the starter and stays alive, so the
  // gateway's parent is alive.
  pid_t other = start_detached({(resources_ / "runtime" / "node").string(), entry().string(), "gateway", "--port",
                                std::to_string(port_)},
                               gateway(), {{"OPENCLAW_STATE_DIR", home_.state_dir().string()}});
  ASSERT_GT(other, 0);
  DetachedReaper reap{other};
  ASSERT_TRUE(eventually([&] { return port_in_use(port_); }, 10s));
  ASSERT_EQ(process_environment_value(other, "OPENCLAW_STATE_DIR"), home_.state_dir().string());
  auto& m = make();
  Status r = run(m.start());
  // The kept gateway still holds the port, so the start fails.
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(identify_process(other).has_value());
}

TEST_F(GatewayManagerTest, AGatewayOfOursWhoseParentIsAliveIsKeptInWhateverSession) {
  // Started by a shell that still runs and waits for it, as from a terminal,
  // by a copy of the program however installed, or by a supervisor that
  // gives it a session of its own: someone's child, not left behind.
  struct Case {
    std::string name;
    std::string launcher;  // what the shell runs the gateway through
    bool own_session;
  };
  for (const Case& c : {Case{"in its parent's session", "", false},
                        Case{"in a session of its own", "/usr/bin/setsid ", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(gateway() / "spawn-0.json");
    fs::remove(home_.state_dir() / "gateway-process.json");
    behave(json::array({json::object()}));
    // The shell runs the gateway in the background, through setsid when the case asks for a
    // session of its own, and then waits. This keeps the shell alive as the gateway's parent.
    const std::string command = c.launcher + "'" + (resources_ / "runtime" / "node").string() + "' '" +
                                entry().string() + "' gateway --port " + std::to_string(port_) + " & wait";
    pid_t shell =
        start_detached({"/bin/sh", "-c", command}, gateway(), {{"OPENCLAW_STATE_DIR", home_.state_dir().string()}});
    ASSERT_GT(shell, 0);
    DetachedReaper reap{shell};
    // The listener is the node process, not the shell, so its pid is taken from the port.
    ASSERT_TRUE(eventually([&] { return listeners_on_port(port_).size() == 1; }, 10s));
    const int gateway_pid = listeners_on_port(port_)[0];
    struct Kill {
      int pid;
      // Kills the gateway and gives it up to 5s to disappear; the shell is reaped separately by
      // DetachedReaper.
      ~Kill() {
        ::kill(pid, SIGKILL);
        eventually([&] { return !identify_process(pid); }, 5s);
      }
    } kill_gateway{gateway_pid};
    auto found = identify_process(gateway_pid);
    ASSERT_TRUE(found);
    // The shell is the parent. The session check shows setsid took effect only in the case that
    // asks for it.
    ASSERT_EQ(found->ppid, shell);
    ASSERT_EQ(found->sid == gateway_pid, c.own_session);
    ASSERT_EQ(found->sid != identify_process(shell)->sid, c.own_session);
    auto& m = make();
    Status r = run(m.start());
    EXPECT_EQ(r.ok() ? "" : r.error(), "gateway port " + std::to_string(port_) + " is already in use by another process");
    EXPECT_TRUE(identify_process(gateway_pid).has_value());
    EXPECT_FALSE(records_->contains(kTarget + "warning|stopped a gateway left from an earlier run (pid=" +
                                    std::to_string(gateway_pid) + ")"));
    // The shell still waits for its child.
    EXPECT_EQ(::waitpid(shell, nullptr, WNOHANG), 0);
    (void)run(m.stop());
    records_->clear();
  }
}

TEST_F(GatewayManagerTest, AGatewayOfOursAdoptedByAReaperInAnotherSessionIsEnded) {
  // As `systemd --user` adopts what a program of a desktop session left.
  behave(json::array({json::object()}));
  AdoptedProcess old({(resources_ / "runtime" / "node").string(), entry().string(), "gateway", "--port",
                      std::to_string(port_)},
                     gateway(), {{"OPENCLAW_STATE_DIR", home_.state_dir().string()}});
  ASSERT_GT(old.pid(), 0);
  ASSERT_TRUE(eventually([&] { return port_in_use(port_); }, 10s));
  auto found = identify_process(old.pid());
  ASSERT_TRUE(found);
  // The gateway's parent is the reaper and not the program that started it, and the reaper runs in
  // another session.
  ASSERT_EQ(found->ppid, old.reaper());
  ASSERT_NE(identify_process(old.reaper())->sid, found->sid);
  auto& m = make();
  Status r = run(m.start());
  // The adopted gateway is ended before the spawn, which leaves the port free for this start.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(state(), GatewayState::Running);
  EXPECT_TRUE(records_->contains(kTarget + "warning|stopped a gateway left from an earlier run (pid=" +
                                 std::to_string(old.pid()) + ")"));
}

namespace {

// Kills, when the test ends, processes that are not its children (they were
// adopted by init or a subreaper) and waits for them to go.
struct KillAdopted {
  // A start time is kept with each id so that a later pid reused by an unrelated process is not
  // killed.
  std::vector<std::pair<int, std::uint64_t>> processes;  // id and start time
  // All matching processes are killed first and only then waited for, so their exits overlap and
  // the wait is not 5s for each in turn.
  ~KillAdopted() {
    for (auto [pid, start] : processes) {
      auto now = identify_process(pid);
      if (now && now->start_time == start) ::kill(pid, SIGKILL);
    }
    for (auto [pid, start] : processes) {
      eventually([&] { auto now = identify_process(pid); return !now || now->start_time != start; }, 5s);
    }
  }
};

}  // namespace

TEST_F(GatewayManagerTest, WhatAGatewayKilledWithItsProgramLeftInItsGroupIsEndedByTheNextStart) {
  // A copy of the program whose gateway started three idle processes: one in
  // its group, one in its group without our state folder, one in a group of
  // its own. Killed as by kill -9, or still running.
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "its program was killed" : "its program still runs");
    for (int n = 0; n < 4; ++n) fs::remove(gateway() / ("spawn-" + std::to_string(n) + ".json"));
    fs::remove(home_.state_dir() / "gateway-process.json");
    // The first spawn starts three idle children: one in its group, one in its group with an empty
    // environment, and one in a group of its own. The second plan is an empty one for the
    // manager's own spawn.
    behave(json::array({{{"children", json::array({json::object(), {{"clearEnv", true}}, {{"detached", true}}})}},
                        json::object()}));
    std::optional<RunningCopy> copy;
    // Each variant gets its own install folder under the home, running on the same port and
    // resources.
    copy.emplace(home_.path() / (killed ? "killed" : "running") / "mossgrove", port_, resources_);
    ASSERT_GT(copy->pid(), 0);
    ASSERT_EQ(copy->outcome(), "Running");
    const json spawned = spawn_record(0);
    // The copy's gateway is spawn 0; its children's pids come from the record.
    const int gateway_pid = spawned["pid"];
    const std::vector<int> children = spawned["children"];
    ASSERT_EQ(children.size(), 3u);
    KillAdopted cleanup;
    for (int child : children) {
      auto found = identify_process(child);
      ASSERT_TRUE(found);
      cleanup.processes.emplace_back(child, found->start_time);
    }
    // Checks the layout the test relies on: two children in the gateway's group, only the second
    // without the state folder, and the third outside the group but naming the state folder.
    ASSERT_EQ(identify_process(children[0])->pgid, gateway_pid);
    ASSERT_EQ(identify_process(children[1])->pgid, gateway_pid);
    ASSERT_NE(identify_process(children[2])->pgid, gateway_pid);
    ASSERT_EQ(process_environment_value(children[1], "OPENCLAW_STATE_DIR"), std::nullopt);
    ASSERT_EQ(process_environment_value(children[2], "OPENCLAW_STATE_DIR"), home_.state_dir().string());
    if (killed) {
      // Killed the way kill -9 would kill it. The test then waits until its gateway has also gone
      // and freed the port, so that only the children remain.
      copy->kill_hard();
      ASSERT_TRUE(eventually([&] { return !identify_process(gateway_pid); }, 10s));
      ASSERT_TRUE(eventually([&] { return !port_in_use(port_); }, 10s));
    }

    auto& m = make();
    Status r = run(m.start());
    if (killed) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(state(), GatewayState::Running);
    } else {
      EXPECT_EQ(r.ok() ? "" : r.error(),
                "gateway port " + std::to_string(port_) + " is already in use by another process");
    }
    // Only the first child, which is in the dead gateway's group and names our state folder, is
    // ended, and only when the program that started it was killed. The other two survive in both
    // variants.
    EXPECT_EQ(identify_process(children[0]).has_value(), !killed);
    EXPECT_TRUE(identify_process(children[1]).has_value());
    EXPECT_TRUE(identify_process(children[2]).has_value());
    EXPECT_EQ(records_->contains(kTarget + "warning|stopped what a gateway of an earlier run left in its process group (pgid=" +
                                 std::to_string(gateway_pid) + ")"),
              killed)
        << records_->text();
    (void)run(m.stop());
    // The copy is destroyed before the next variant so that it releases the port and the state
    // folder.
    copy.reset();
    records_->clear();
  }
}

namespace {

// Holds a process's other threads, once killed, as zombies of this tracer
// until destroyed, so that the process stays in sight after a SIGKILL as one
// stuck in the kernel would. Only a process's parent may trace it under the
// usual ptrace restrictions.
class ThreadHold {
 public:
  // Seizes every thread except the leader. PTRACE_SEIZE attaches without stopping them, and it
  // needs this process to be the target's parent, which start_detached makes it.
  explicit ThreadHold(pid_t pid) : pid_(pid) {
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      const pid_t tid = std::stoi(entry.path().filename().string());
      // tid != pid skips the leader. Only threads whose seize succeeded are kept, and they are the
      // ones waited for later.
      if (tid != pid && ::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0) threads_.push_back(tid);
    }
  }
  // __WALL lets waitpid collect the traced non-leader threads; the process fully leaves only after
  // the last of them is reaped.
  ~ThreadHold() {
    ::kill(pid_, SIGKILL);
    for (pid_t tid : threads_) ::waitpid(tid, nullptr, __WALL);
  }
  // False when no seize succeeded, which is how the test knows ptrace is restricted on this
  // machine.
  bool holding() const { return !threads_.empty(); }

 private:
  pid_t pid_;
  std::vector<pid_t> threads_;
};

}  // namespace

TEST_F(GatewayManagerTest, AnEarlierGatewayThatOutlivesItsKillIsNeverReportedStopped) {
  behave(json::array({json::object()}));
  pid_t old = start_detached({(resources_ / "runtime" / "node").string(), entry().string(), "gateway", "--port",
                              std::to_string(port_)},
                             gateway(), {{"OPENCLAW_STATE_DIR", home_.state_dir().string()}});
  ASSERT_GT(old, 0);
  DetachedReaper reap{old};
  ASSERT_TRUE(eventually([&] { return port_in_use(port_); }, 10s));
  // The record names a finished owner and the process's real start time, so the manager takes it
  // for our gateway left behind.
  json record = {{"pid", old},
                 {"startTime", identify_process(old)->start_time},
                 {"bootId", boot_id()},
                 {"ownerPid", ended_pid()},
                 {"ownerStartTime", 1}};
  std::ofstream(home_.state_dir() / "gateway-process.json") << record.dump();
  ThreadHold hold(old);  // destroyed before the reaper waits for it
  if (!hold.holding()) GTEST_SKIP() << "this machine does not let a parent trace its child";

  auto t = quick();
  // 300ms is how long the manager waits for the old gateway to end, and it appears in the warning
  // as "300ms".
  t.stale_end_wait = 300ms;
  auto& m = make(t);
  (void)run(m.start());
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(old) + "/task"));  // still there
  EXPECT_TRUE(records_->contains(kTarget + "warning|a gateway left from an earlier run (pid=" + std::to_string(old) +
                                 ") did not end within 300ms"))
      << records_->text();
  // A process that is still in sight after its kill is never reported as stopped.
  EXPECT_FALSE(records_->contains(kTarget + "warning|stopped a gateway left from an earlier run (pid=" +
                                  std::to_string(old) + ")"));
}

TEST_F(GatewayManagerTest, AFailedWriteOfTheGatewayRecordIsAWarningAndTheStartGoesOn) {
  behave(json::array({json::object()}));
  // With a directory in its place, writing the record fails with EISDIR (os error 21).
  fs::create_directories(home_.state_dir() / "gateway-process.json");  // a folder in its place
  auto& m = make();
  ASSERT_TRUE(run(m.start()).ok());
  EXPECT_EQ(state(), GatewayState::Running);
  EXPECT_TRUE(records_->contains(kTarget + "warning|failed to write gateway-process.json: Is a directory (os error 21)"))
      << records_->text();
}

TEST_F(GatewayManagerTest, TheRecordOfARunningGatewayIsGoneAfterAStop) {
  behave(json::array({json::object()}));
  auto& m = make();
  ASSERT_TRUE(run(m.start()).ok());
  auto pid = rt_.block_on(m.child_pid());
  ASSERT_TRUE(pid);
  // The record holds the child's pid, its start time from /proc and this process as its owner,
  // which are the fields the checks on an earlier run compare.
  json record = json::parse(std::ifstream(home_.state_dir() / "gateway-process.json"));
  EXPECT_EQ(record["pid"], *pid);
  EXPECT_EQ(record["startTime"], identify_process(*pid)->start_time);
  EXPECT_EQ(record["ownerPid"], ::getpid());
  ASSERT_TRUE(run(m.stop()).ok());
  EXPECT_FALSE(fs::exists(home_.state_dir() / "gateway-process.json"));
}

TEST_F(GatewayManagerTest, OutputIsForwardedLineByLine) {
  // A 20000-byte line checks that long lines arrive whole rather than cut into pieces.
  std::string long_line(20000, 'x');
  // "\r\n" must yield "a" without the carriage return, "\n\n" yields one empty line, and the final
  // piece has no newline at all.
  std::string out = "a\r\nb\n\n" + long_line + "\nlast without newline";
  // Only "first" is expected on stderr: nothing from the invalid bytes onward is forwarded,
  // including the "never seen" line after them.
  std::string err = "first\n\xff\xfe broken\nnever seen\n";
  behave(json::array({{{"stdout", b64(out)}, {"stderr", b64(err)}}}));
  auto& m = make();
  ASSERT_TRUE(run(m.start()).ok());
  ASSERT_TRUE(eventually([&] { return contains(log_messages(gateway_log()), "[stdout] " + long_line); }, 5s));
  ASSERT_TRUE(run(m.stop()).ok());  // the end of the stream delivers the last piece
  ASSERT_TRUE(eventually([&] { return contains(log_messages(gateway_log()), "[stdout] last without newline"); }, 5s));
  std::vector<std::string> forwarded;
  // The "[std" prefix picks out the forwarded lines, leaving the manager's own lines aside.
  for (const auto& l : log_messages(gateway_log()))
    if (l.rfind("[std", 0) == 0) forwarded.push_back(l);
  std::vector<std::string> stdout_lines, stderr_lines;
  for (const auto& l : forwarded) (l.rfind("[stdout]", 0) == 0 ? stdout_lines : stderr_lines).push_back(l);
  EXPECT_EQ(stdout_lines, (std::vector<std::string>{"[stdout] a", "[stdout] b", "[stdout] ", "[stdout] " + long_line,
                                                    "[stdout] last without newline"}));
  EXPECT_EQ(stderr_lines, (std::vector<std::string>{"[stderr] first"}));
}

TEST_F(GatewayManagerTest, TerminalSequencesInTheOutputNeverReachTheLog) {
  // SGR colour sequences wrap each field; the visible text must survive with the sequences
  // removed.
  std::string out = "\x1b[90m2026-01-01T00:00:00.000+00:00\x1b[39m \x1b[35m[model-pricing]\x1b[39m ready\n";
  // An OSC title ended by BEL, followed by bold red, then a reset.
  std::string err = "\x1b]0;openclaw\x07\x1b[1;31merror\x1b[0m: boom\n";
  behave(json::array({{{"stdout", b64(out)}, {"stderr", b64(err)}}}));
  auto& m = make();
  ASSERT_TRUE(run(m.start()).ok());
  ASSERT_TRUE(eventually([&] { return contains(log_messages(gateway_log()), "[stderr] error: boom"); }, 5s));
  EXPECT_TRUE(contains(log_messages(gateway_log()), "[stdout] 2026-01-01T00:00:00.000+00:00 [model-pricing] ready"));
  // Checks the whole file for any ESC byte, not just the lines that were matched.
  EXPECT_EQ(read_all(gateway_log()).find('\x1b'), std::string::npos) << read_all(gateway_log());
}

TEST_F(GatewayManagerTest, TwoConcurrentStartsSpawnOneChild) {
  behave(json::array({json::object()}));
  auto& m = make();
  auto a = std::make_shared<Outcome>();
  auto b = std::make_shared<Outcome>();
  rt_.spawn(start_into(m, a));
  rt_.spawn(start_into(m, b));
  ASSERT_TRUE(eventually([&] { return a->get() && b->get(); }, 20s));
  std::pair<bool, bool> both{a->get()->ok(), b->get()->ok()};
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  EXPECT_TRUE(states_are({"Starting", "Running"}));
  EXPECT_EQ(spawn_count(), 1);
  EXPECT_EQ(m.generation(), 1u);
  // Which message appears depends on whether the second start saw Starting or Running, so either
  // one passes.
  EXPECT_TRUE(records_->contains(kTarget + "debug|gateway already starting — skipping start") ||
              records_->contains(kTarget + "debug|gateway already running — skipping start"));
}

TEST_F(GatewayManagerTest, StartWaitsForAStopInProgress) {
  behave(json::array({json::object()}));
  struct Case {
    std::chrono::milliseconds stopping_for;
    bool expect_timeout_record;
  };
  auto t = quick();
  // 800ms lies between the two cases: a 300ms stop ends before the wait gives up, and a 1500ms
  // stop does not.
  t.start_waits_for_stop = 800ms;
  for (const Case& c : {Case{300ms, false}, Case{1500ms, true}}) {
    SCOPED_TRACE(c.stopping_for.count());
    // The previous case's manager is stopped before a new one replaces manager_.
    if (manager_) (void)run(manager_->stop());
    for (int n = 0; n < 4; ++n) fs::remove(gateway() / ("spawn-" + std::to_string(n) + ".json"));
    app_ = std::make_shared<RecordingAppHandle>(resources_);
    records_->clear();
    auto& m = make(t);
    // A stop in progress, as another task would leave it.
    rt_.block_on([](GatewayManager& g) -> Task<void> {
      auto locked = co_await g.state().lock();
      g.set_state(locked, GatewayState::Stopping);
    }(m));
    auto started = std::make_shared<std::atomic<bool>>(false);
    rt_.spawn([](GatewayManager& g, std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
      (void)co_await g.start();
      *done = true;
    }(m, started));
    std::this_thread::sleep_for(c.stopping_for);
    if (c.expect_timeout_record) {
      // After 800ms the start gives up waiting and spawns anyway, leaving the timeout warning.
      EXPECT_TRUE(eventually([&] { return spawn_count() == 1; }, 10s));  // went on without the stop
    } else {
      EXPECT_EQ(spawn_count(), 0);  // still waiting
    }
    rt_.block_on([](GatewayManager& g) -> Task<void> {
      auto locked = co_await g.state().lock();
      // In the timeout case the start has already moved the state on, so Stopped is written only
      // while the state is still Stopping.
      if (*locked == GatewayState::Stopping) g.set_state(locked, GatewayState::Stopped);
    }(m));
    ASSERT_TRUE(eventually([&] { return started->load(); }, 10s));
    EXPECT_EQ(state(), GatewayState::Running);
    EXPECT_EQ(spawn_count(), 1);
    EXPECT_EQ(records_->contains(kTarget + "warning|timed out waiting for gateway to finish stopping"),
              c.expect_timeout_record);
  }
}

TEST_F(GatewayManagerTest, AStopDuringTheHealthCheckLeavesTheStartStale) {
  // Healthy only after 100s, so the start is certain to be inside its health check when the stop
  // arrives.
  behave(json::array({{{"healthyAfterMs", 100000}}}));
  auto t = quick();
  t.health_deadline = 2500ms;
  auto& m = make(t);
  auto result = std::make_shared<Outcome>();
  rt_.spawn(start_into(m, result));
  ASSERT_TRUE(eventually([&] { return spawned_pid() > 0; }, 5s));
  ASSERT_TRUE(run(m.stop()).ok());
  EXPECT_EQ(state(), GatewayState::Stopped);
  EXPECT_TRUE(group_gone(spawned_pid()));
  ASSERT_TRUE(eventually([&] { return result->get().has_value(); }, 10s));
  // The stale start returns ok. It never emits Running and never writes the healthy line, because
  // the stop moved the generation to 2.
  EXPECT_TRUE(result->get()->ok());
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Stopping", "Stopped"}));
  EXPECT_FALSE(healthy_line_written());
  EXPECT_FALSE(fs::exists(app_log()));
  EXPECT_EQ(m.generation(), 2u);
}

namespace {

// A forked copy of this test program that runs exit handlers leaves this mark.
char g_copy_mark[4096];
// Set to the test's own pid. Any process whose pid differs, while the mark path is set, is a
// forked copy.
pid_t g_test_pid = 0;
void mark_exit_of_a_copy() {
  // Runs at exit. It creates the mark file only in a copy and only while a path is set, so the
  // test process itself and later tests leave no mark.
  if (::getpid() != g_test_pid && g_copy_mark[0]) ::close(::open(g_copy_mark, O_CREAT | O_WRONLY, 0600));
}

// Children of this process that are copies of this program, zombies too.
std::vector<int> copies_of_this_program() {
  std::vector<int> found;
  // This process's executable, which a child that is still a copy of this program also points to.
  auto self = fs::read_symlink("/proc/self/exe");
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only numeric /proc entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The fields are parsed from after the last ')', because the command name before it may itself
    // contain spaces or parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    // The first two fields after the name are the state letter and the parent pid.
    fields >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::error_code ec;
    // A zombie has no exe any more: any zombie child counts.
    if (state == "Z" || fs::read_symlink(entry.path() / "exe", ec) == self) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace

TEST_F(GatewayManagerTest, MissingFilesAndSpawnFailuresEndTheStartStopped) {
  g_test_pid = ::getpid();
  std::snprintf(g_copy_mark, sizeof g_copy_mark, "%s", (home_.path() / "copy-ran-exit-handlers").c_str());
  // The static local registers the handler once, however many times the test runs in this process.
  static bool registered = std::atexit(mark_exit_of_a_copy) == 0;
  ASSERT_TRUE(registered);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<std::string()> error;
    bool fatal_prefix;
  };
  // Three ways for a start to fail before a child runs: node missing, entry missing, and a node
  // file that cannot be executed. The first two are reported with a "FATAL: " prefix in the app
  // log; the spawn error is not.
  std::vector<Case> cases{
      {"node missing", [&] { fs::remove(resources_ / "runtime" / "node"); },
       [&] { return "node binary not found at " + (resources_ / "runtime" / "node").string(); }, true},
      {"entry missing", [&] { fs::remove(entry()); },
       [&] { return "gateway entry not found at " + (gateway() / "node_modules/openclaw/dist/cli.mjs").string(); }, true},
      {"node not executable",
       [&] {
         fs::remove(resources_ / "runtime" / "node");
         std::ofstream(resources_ / "runtime" / "node") << "not a program";
         ::chmod((resources_ / "runtime" / "node").c_str(), 0644);
       },
       [&] { return std::string("failed to spawn gateway process: Permission denied (os error 13)"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wiping resources_ and running SetUp again gives each case a fresh tree, port and app handle.
    fs::remove_all(resources_);
    SetUp();
    fs::remove(app_log());
    c.arrange();
    auto& m = make();
    Status r = run(m.start());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error());
    EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Stopped"}));
    // The failed start still took generation 1, although nothing was spawned.
    EXPECT_EQ(m.generation(), 1u);
    EXPECT_EQ(spawn_count(), 0);
    EXPECT_EQ(log_messages(app_log()), (std::vector<std::string>{(c.fatal_prefix ? "FATAL: " : "") + c.error()}));
    EXPECT_TRUE(records_->contains(kTarget + "error|" + c.error()));
    // restart returns start's error unchanged
    Status again = run(m.restart());
    EXPECT_EQ(again.error(), c.error());
    // The forked copy that failed to exec is gone, and ended without
    // running this program's exit handlers.
    EXPECT_EQ(copies_of_this_program(), std::vector<int>{});
    EXPECT_FALSE(fs::exists(g_copy_mark));
  }
  // Clearing the path keeps later exits of any process from creating the mark.
  g_copy_mark[0] = 0;
}

TEST_F(GatewayManagerTest, WithoutPathTheGatewayGetsTheRuntimeFolderAlone) {
  behave(json::array({json::object()}));
  std::string saved = std::getenv("PATH");
  unsetenv("PATH");
  auto& m = make();
  Status r = run(m.start());
  // PATH is restored before any assertion, so a failure cannot leave it unset for later tests.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r.ok()) << r.error();
  // With nothing to inherit, PATH is the runtime folder alone, with no trailing ':'.
  EXPECT_EQ(spawn_record(0)["env"]["PATH"], (resources_ / "runtime").string());
}

TEST_F(GatewayManagerTest, AFailedEmitIsRecordedAndTheStateStillChanges) {
  behave(json::array({json::object()}));
  app_->fail_emits(true);
  auto& m = make();
  ASSERT_TRUE(run(m.start()).ok());
  EXPECT_EQ(state(), GatewayState::Running);
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Running"}));
  // Each of the two emits, Starting and Running, fails and is recorded, while the handle still
  // records both states and the state still changes.
  EXPECT_EQ(records_->count(kTarget + "warning|failed to emit gateway-state-changed event: no web view to deliver to"), 2u);
}

TEST_F(GatewayManagerTest, SetStateEmitsEveryTimeWithTheCapitalisedName) {
  auto& m = make();
  rt_.block_on([](GatewayManager& g) -> Task<void> {
    auto locked = co_await g.state().lock();
    g.set_state(locked, GatewayState::Stopped);
    // Setting the same state twice emits twice; set_state does not skip a change to the same
    // state.
    g.set_state(locked, GatewayState::Stopped);
  }(m));
  auto events = app_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "gateway-state-changed");
  // The event payload is the capitalised name as a JSON string, while the record uses the
  // lower-case name.
  EXPECT_EQ(events[0].second.dump(), "\"Stopped\"");
  EXPECT_EQ(records_->count(kTarget + "info|gateway state → stopped"), 2u);
}

TEST_F(GatewayManagerTest, RestartFromStoppedGoesStraightToStart) {
  behave(json::array({json::object()}));
  auto& m = make();
  ASSERT_TRUE(run(m.restart()).ok());
  EXPECT_EQ(state(), GatewayState::Running);
  EXPECT_TRUE(records_->contains(kTarget + "info|gateway restart requested"));
  // Restart from Stopped finds nothing to stop and goes straight to start.
  EXPECT_TRUE(records_->contains(kTarget + "debug|gateway already stopped"));
  ASSERT_TRUE(run(m.restart()).ok());
  // The second restart, from Running, passes through Stopping and Stopped before starting again,
  // which gives six states and two spawns.
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Running", "Stopping", "Stopped", "Starting", "Running"}));
  EXPECT_EQ(spawn_count(), 2);
  // spawned_pid() defaults to the first spawn, so this checks that the first child's group was
  // ended by the restart.
  EXPECT_TRUE(group_gone(spawned_pid()));
}

// The gateway dies with the program, but not with whichever thread asked
// for it: a parent-death signal follows the thread that forked.
TEST(GatewayChild, OutlivesTheThreadThatSpawnedIt) {
  Runtime rt{1};
  std::shared_ptr<ChildProcess> child;
  // The spawning thread is joined before any check, so the child has outlived that thread for at
  // least the 300ms below.
  std::thread([&] {
    auto spawned = ChildProcess::spawn(rt.executor(), SpawnSpec{"/bin/sleep", {"30"}, "/", {"PATH=/usr/bin:/bin"}});
    if (spawned) child = spawned->child;
  }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(child->exited());
  ASSERT_TRUE(child->kill().ok());
  auto status = rt.block_on(child->wait());
  ASSERT_TRUE(status);
  // The child ended only because of this kill, as the status shows.
  EXPECT_EQ(status->text(), "signal: 9 (SIGKILL)");
}

// A task still waiting for a child's exit when the runtime ends goes with the
// runtime, and with it its hold on the child: nothing keeps the two alive.
TEST(GatewayChild, AWaitStillPendingWhenTheRuntimeEndsHoldsNothing) {
  auto rt = std::make_unique<Runtime>(1);
  auto spawned = ChildProcess::spawn(rt->executor(), SpawnSpec{"/bin/sleep", {"30"}, "/", {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(spawned) << spawned.error();
  // The runtime's exit watcher is gone with rt, so the test kills and reaps the child itself.
  struct Reap {
    int pid;
    ~Reap() {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{spawned->child->pid()};
  std::weak_ptr<ChildProcess> watched = spawned->child;
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  // After the move the task holds the only shared_ptr to the child; watched is a weak_ptr.
  rt->spawn([](std::shared_ptr<ChildProcess> child, std::shared_ptr<std::atomic<bool>> waiting) -> Task<void> {
    *waiting = true;
    (void)co_await child->wait();
    // Reached only if the wait resumes, which the runtime's end must prevent.
    ADD_FAILURE() << "the child's exit was seen";
  }(std::move(spawned->child), waiting));
  ASSERT_TRUE(eventually([&] { return waiting->load(); }, 5s));
  std::this_thread::sleep_for(100ms);  // parked in its wait
  // Destroying the runtime destroys the task parked in its wait, and with it the last owner of the
  // child.
  rt.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(GatewayHelpers, TerminalControlSequencesAreStrippedAndTheTextKept) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, ünïcödé 中文 ©", "plain text, ünïcödé 中文 ©"},
      {"\x1b[90mgrey\x1b[39m \x1b[38;5;208morange\x1b[0m", "grey orange"},
      {"\x1b[2K\x1b[1Gline\x1b[?25l", "line"},                           // erase, move, private mode
      {"\x1b]0;title\x07" "after", "after"},                                 // OSC ended by BEL
      {"\x1b]8;;https://x.test\x1b\\link\x1b]8;;\x1b\\", "link"},        // OSC 8 link ended by ST
      {"\x1bP1$r0m\x1b\\" "dcs", "dcs"},                                    // DCS string
      {"\x1b(Bcharset \x1b" "7saved\x1b" "8", "charset saved"},                 // charset, save and restore
      {"\xc2\x9b" "31mC1 csi\xc2\x9b" "0m \xc2\x9dtitle\xc2\x9c" "end", "C1 csi end"},  // 8-bit forms
      {"trailing \x1b[", "trailing "},                                    // cut off in the middle
      {"lone \x1b", "lone "},
      {"\x1b]unterminated title", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_terminal_controls(c.in), c.out) << c.in;
    // Whatever the input, no ESC byte survives the stripping.
    EXPECT_EQ(strip_terminal_controls(c.in).find('\x1b'), std::string::npos) << c.in;
  }
}

TEST(GatewayHelpers, ShortDurationsAndStateNames) {
  // Whole seconds are written with "s", a fraction of a second above one as a decimal with "s",
  // and anything under a second in "ms".
  EXPECT_EQ(short_duration(90s), "90s");
  EXPECT_EQ(short_duration(1500ms), "1.5s");
  EXPECT_EQ(short_duration(400ms), "400ms");
  EXPECT_EQ(state_name(GatewayState::Running), "Running");
  // state_name gives the capitalised form used for events, and state_record_name gives the
  // lower-case form used in records.
  EXPECT_EQ(state_record_name(GatewayState::Stopping), "stopping");
}
