// The supervisor against the real pinned gateway bundled in the build
// directory (runtime/node and gateway/node_modules/openclaw).
#include "gateway_manager.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "runtime.h"
#include "stale_gateway.h"
#include "support/env_var.h"
#include "support/files.h"
#include "support/gateway_test_support.h"
#include "support/record_sink.h"
#include "support/recording_app_handle.h"
#include "support/running_copy.h"
#include "support/temp_home.h"

using namespace mossgrove;
using namespace mossgrove::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class RealGatewayTest : public ::testing::Test {
 protected:
  // Before any gateway is built, the bundled runtime and gateway script must both exist under the
  // build directory, so a missing build fails here rather than later at spawn time.
  void SetUp() override {
    fs::create_directories(tmp_);
    ASSERT_TRUE(fs::exists(fs::path(MOSSGROVE_BUILD_DIR) / "runtime" / "node")) << "bundled runtime not built";
    ASSERT_TRUE(fs::exists(fs::path(MOSSGROVE_BUILD_DIR) / "gateway/node_modules/openclaw/openclaw.mjs"));
    fs::create_directories(home_.state_dir());
    // A port of 0 is taken to mean no free port was found, and setup stops there.
    port_ = free_port();
    ASSERT_NE(port_, 0);
    app_ = std::make_shared<RecordingAppHandle>(fs::path(MOSSGROVE_BUILD_DIR));
    GatewayTimings timings;  // the program's own, but a short cooldown
    timings.restart_cooldown = 1s;
    // The manager is only created here and never started, so each test chooses when to call start
    // and what state to set up first.
    manager_ = GatewayManager::create(app_, port_, "5f1c0c7e2d9a4b8e9f00112233445566", timings);
  }

  // Stopping again after a test's own stop is allowed and its status is dropped; the runtime is
  // shut down only after the stop has finished through block_on, which needs it.
  void TearDown() override {
    if (manager_) (void)rt_.block_on(manager_->stop());
    rt_.shutdown();
  }

  fs::path gateway_log() const { return home_.state_dir() / "gateway.log"; }
  fs::path app_log() const { return home_.state_dir() / "app.log"; }

  // The gateway's lock files, in the lock folder it keeps under the temporary folder.
  std::vector<std::string> lock_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_ / ("openclaw-" + std::to_string(::getuid())), ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".lock")) names.push_back(name);
    }
    return names;
  }

  // EXPECT rather than ASSERT is used, so the elapsed wall-clock seconds are still returned when
  // the start fails.
  double timed_start() {
    auto begin = std::chrono::steady_clock::now();
    Status started = rt_.block_on(manager_->start());
    EXPECT_TRUE(started.ok()) << started.error();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }

  TempHome home_;
  // The gateway's temporary folder, and with it its lock folder, is the test's own.
  fs::path tmp_ = home_.path() / "tmp";
  // TMPDIR points at tmp_ for the fixture's whole life; it reads tmp_.c_str(), so it must stay
  // declared after tmp_.
  EnvVar tmpdir_{"TMPDIR", tmp_.c_str()};
  ScopedRecords records_;
  std::uint16_t port_ = 0;
  std::shared_ptr<RecordingAppHandle> app_;
  Runtime rt_{4};
  std::shared_ptr<GatewayManager> manager_;
  GroupReaper reaper_{home_.state_dir() / "gateway.log"};
};

}  // namespace

TEST_F(RealGatewayTest, StartsToRunningLogsItsOutputAndStopsWithoutLeftovers) {
  // As from a terminal: the gateway would colour its output for it.
  EnvVar term("TERM", "xterm-256color"), colorterm("COLORTERM", "truecolor");
  double seconds = timed_start();
  std::cout << "real gateway: spawn to Running took " << std::fixed << std::setprecision(2) << seconds << " s\n";
  RecordProperty("spawn_to_running_seconds", std::to_string(seconds));
  // Exactly two transitions are expected, with no Stopped or restart in between.
  ASSERT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Running"}));

  auto pid = rt_.block_on(manager_->child_pid());
  ASSERT_TRUE(pid);
  auto glog = log_messages(gateway_log());
  // The spawn line carries the child's pid and generation 1, so the log and child_pid must agree
  // on which process started.
  EXPECT_TRUE(contains(glog, "gateway process spawned pid=Some(" + std::to_string(*pid) + ") gen=1"));
  EXPECT_TRUE(contains(glog, "gateway healthy on port " + std::to_string(port_)));
  // Child output reaches the log asynchronously, so it is polled for up to 10 s instead of read
  // once.
  EXPECT_TRUE(eventually([&] { return contains_prefix(log_messages(gateway_log()), "[stdout] "); }, 10s));
  bool mentions_port = false;
  // The prefix "[std" matches both "[stdout] " and "[stderr] " lines; any one of them naming the
  // port is enough.
  for (const auto& l : log_messages(gateway_log()))
    mentions_port = mentions_port || (l.rfind("[std", 0) == 0 && l.find(std::to_string(port_)) != std::string::npos);
  EXPECT_TRUE(mentions_port);  // the gateway's own words about where it listens
  const std::string text = read_all(gateway_log());
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  // While the gateway runs, it holds exactly one lock file.
  EXPECT_EQ(lock_files().size(), 1u);

  // It is let end by itself: it says so and takes its lock file with it.
  ASSERT_TRUE(rt_.block_on(manager_->stop()).ok());
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Running", "Stopping", "Stopped"}));
  // Records take the form target|level|message; exit code 0 shows that the child ended by itself
  // after the stop instead of being killed.
  EXPECT_TRUE(records_->contains("mossgrove_lib::gateway_manager|info|gateway exited with status: exit code: 0"))
      << records_->text();
  EXPECT_TRUE(eventually(
      [&] { return read_all(gateway_log()).find("received SIGTERM; shutting down") != std::string::npos; }, 5s));
  EXPECT_EQ(lock_files(), std::vector<std::string>{});
  EXPECT_TRUE(group_gone(*pid));
  // Only a diagnostic: if the group outlived the stop, its members are listed with ps to make the
  // failure readable.
  if (group_alive(*pid)) (void)std::system(("ps -o pid,pgid,stat,args -g " + std::to_string(*pid)).c_str());
  // A clean start and stop writes nothing to app.log; that file appears only for unexpected
  // events, as in the tests below.
  EXPECT_FALSE(fs::exists(app_log()));
}

TEST_F(RealGatewayTest, AnOutsideKillWhileRunningLeadsToAnAutomaticRestart) {
  timed_start();
  auto first = rt_.block_on(manager_->child_pid());
  ASSERT_TRUE(first);
  // The kill comes from outside the manager, so from its point of view the exit is unexpected.
  ASSERT_EQ(::kill(*first, SIGKILL), 0);

  // Five states mean Stopped, Starting and Running have followed the kill; 120 s allows for the
  // cooldown plus a full second start.
  ASSERT_TRUE(eventually([&] { return app_->states().size() >= 5; }, 120s));
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Running", "Stopped", "Starting", "Running"}));
  EXPECT_TRUE(contains(log_messages(gateway_log()), "gateway exited: signal: 9 (SIGKILL) (gen=1)"));
  // Exactly one line is written, counting the attempt as 1 of 3.
  EXPECT_EQ(log_messages(app_log()), (std::vector<std::string>{"gateway unexpected exit — restart attempt 1/3"}));
  auto second = rt_.block_on(manager_->child_pid());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(group_gone(*first));
  // One restart raises the generation from 1 to 2, while the restart count is expected to be back
  // at 0 once the new child is running.
  EXPECT_EQ(manager_->generation(), 2u);
  EXPECT_EQ(manager_->restart_count(), 0u);

  ASSERT_TRUE(rt_.block_on(manager_->stop()).ok());
  EXPECT_TRUE(group_gone(*second));
}

namespace {

// The real gateway started by hand, as a user would from a terminal, with
// `state_dir` as its state folder and no record of ours; gone with the test.
class HandStartedGateway {
 public:
  // The gateway is launched directly with its own token and OPENCLAW_NO_RESPAWN set, outside any
  // manager, and is left running detached from the test.
  HandStartedGateway(const fs::path& state_dir, std::uint16_t port) : port_(port) {
    const fs::path build(MOSSGROVE_BUILD_DIR);
    fs::create_directories(state_dir);
    pid_ = start_orphan({(build / "runtime/node").string(), (build / "gateway/node_modules/openclaw/openclaw.mjs").string(),
                         "gateway", "--port", std::to_string(port), "--allow-unconfigured"},
                        build / "gateway",
                        {{"OPENCLAW_STATE_DIR", state_dir.string()},
                         {"OPENCLAW_CONFIG_PATH", (state_dir / "openclaw.json").string()},
                         {"OPENCLAW_GATEWAY_TOKEN", "0123456789abcdef0123456789abcdef"},
                         {"OPENCLAW_NO_RESPAWN", "1"},
                         {"OPENCLAW_DISABLE_BONJOUR", "1"}});
  }
  ~HandStartedGateway() {
    // The negative pid signals the whole process group; the wait for the port to close keeps the
    // next test's port checks from seeing this gateway.
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    eventually([&] { return !port_in_use(port_); }, 10s);
  }
  pid_t pid() const { return pid_; }
  // Listening: the gateway renames its process, its environment stays.
  bool listening() { return eventually([&] { return listeners_on_port(port_) == std::vector<int>{pid_}; }, 90s); }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(RealGatewayTest, AGatewayStartedByHandWithOurStateFolderAndNoRecordIsEndedAndOursRuns) {
  HandStartedGateway stale(home_.state_dir(), port_);
  ASSERT_GT(stale.pid(), 0);
  ASSERT_TRUE(stale.listening());
  // With no gateway-process.json, the manager has no record of this process and must recognise it
  // some other way.
  ASSERT_FALSE(fs::exists(home_.state_dir() / "gateway-process.json"));

  timed_start();
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Running"})) << read_all(app_log());
  // No identity for the old pid means that process no longer exists.
  EXPECT_FALSE(identify_process(stale.pid()).has_value());
  EXPECT_TRUE(records_->contains("mossgrove_lib::gateway_manager|warning|stopped a gateway left from an earlier run (pid=" +
                                 std::to_string(stale.pid()) + ")"));
  auto ours = rt_.block_on(manager_->child_pid());
  ASSERT_TRUE(ours);
  // Only our own child is left listening on the port.
  EXPECT_EQ(listeners_on_port(port_), std::vector<int>{*ours});
}

TEST_F(RealGatewayTest, AGatewayOfAnotherStateFolderKeepsRunningAndTheStartIsRefused) {
  HandStartedGateway other(home_.path() / "other-state", port_);
  ASSERT_GT(other.pid(), 0);
  ASSERT_TRUE(other.listening());

  // Here the listener uses a different state folder, so it must be left alone and the start
  // refused.
  Status started = rt_.block_on(manager_->start());
  const std::string reason = "gateway port " + std::to_string(port_) + " is already in use by another process";
  // On success the ternary yields an empty string, so a wrongly successful start shows up as a
  // clear mismatch.
  EXPECT_EQ(started.ok() ? "" : started.error(), reason);
  // The refusal passes through Starting straight to Stopped, with no Running in between.
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Stopped"}));
  EXPECT_EQ(log_messages(app_log()), (std::vector<std::string>{"FATAL: " + reason}));
  EXPECT_TRUE(identify_process(other.pid()).has_value());
  // The other gateway still owns the port after the refusal.
  EXPECT_EQ(listeners_on_port(port_), std::vector<int>{other.pid()});
}

TEST_F(RealGatewayTest, AGatewayOfARunningCopyIsNeverEndedByAnotherWhateverItsFile) {
  // Copy A runs from another path, and its file is then replaced, as by an
  // upgrade; the record of its gateway is gone.
  const fs::path binary = home_.path() / "elsewhere" / "mossgrove";
  RunningCopy a(binary, port_);
  ASSERT_GT(a.pid(), 0);
  ASSERT_EQ(a.outcome(), "Running") << read_all(app_log());
  fs::remove(binary);
  // On Linux, /proc/<pid>/exe of a process whose file was removed reads as the old path with "
  // (deleted)" appended.
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(a.pid()) + "/exe").string(), binary.string() + " (deleted)");
  fs::remove(home_.state_dir() / "gateway-process.json");
  // The gateway's pid is taken from copy A's spawn lines in the shared gateway log, and there must
  // be exactly one.
  const std::set<int> spawned = spawned_pids(gateway_log());
  ASSERT_EQ(spawned.size(), 1u) << read_all(gateway_log());
  const int theirs = *spawned.begin();
  auto found = identify_process(theirs);
  ASSERT_TRUE(found) << read_all(gateway_log());
  // Its parent is copy A itself, which makes it a live copy's gateway and not one left from an
  // earlier run.
  ASSERT_EQ(found->ppid, a.pid());
  ASSERT_TRUE(listens_on(theirs, port_));

  // Copy C, with the same HOME and port.
  Status started = rt_.block_on(manager_->start());
  const std::string reason = "gateway port " + std::to_string(port_) + " is already in use by another process";
  // Even with its record gone and its parent's file replaced, the port is reported as in use
  // instead of the gateway being ended.
  EXPECT_EQ(started.ok() ? "" : started.error(), reason);
  EXPECT_EQ(app_->states(), (std::vector<std::string>{"Starting", "Stopped"}));
  EXPECT_TRUE(identify_process(theirs).has_value());
  EXPECT_TRUE(listens_on(theirs, port_));
  // No warning about stopping a leftover gateway may name this pid.
  EXPECT_FALSE(records_->contains("mossgrove_lib::gateway_manager|warning|stopped a gateway left from an earlier run (pid=" +
                                  std::to_string(theirs) + ")"));
}
