/*
 * Tests for the paths module and for the functions that create or write into the state directory.
 * state_dir resolves under HOME, which TempHome points at a temporary folder, and falls back to
 * the password database when HOME is empty. Resource paths come from an AppHandle's resource_dir.
 * ensure_state_dir creates the folder, narrows permissions, removes stale temporary files and
 * stops for folders it cannot use. The log appenders add stamped lines. Many checks capture
 * stderr, because several problems are reported there while the call still returns ok.
 */
#include "paths.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config_store.h"
#include "device_identity.h"
#include "file_io.h"
#include "openclaw_config.h"
#include "stale_gateway.h"
#include "support/env_var.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::TempHome;
using testing::mode_of;
using testing::read_all;


// Returns a fixed resource_dir result, either a path or an error, and accepts every emit, so the
// path functions can run without a real application.
class FakeApp : public AppHandle {
 public:
  explicit FakeApp(Result<fs::path> dir) : dir_(std::move(dir)) {}
  Result<fs::path> resource_dir() const override { return dir_; }
  Status emit(std::string_view, const nlohmann::json&) override { return {}; }

 private:
  Result<fs::path> dir_;
};

// Creates any missing parent folders and writes a single byte, enough for an existence check to
// see the file.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(StateDir, IsDotMossgroveInHome) {
  TempHome home;
  auto dir = state_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, home.path() / ".mossgrove");
  EXPECT_FALSE(fs::exists(*dir));  // resolving does not create it
}

TEST(StateDir, EmptyHomeFallsBackToPasswordDatabase) {
  TempHome home;
  // With HOME set but empty, the directory comes from the password database, so its parent is
  // neither the temporary home nor empty.
  EnvVar empty("HOME", "");
  auto dir = state_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(dir->filename(), ".mossgrove");
  EXPECT_NE(dir->parent_path(), home.path());
  EXPECT_FALSE(dir->parent_path().empty());
}

TEST(ResourcePaths, JoinFixedComponents) {
  FakeApp app(fs::path("/opt/mossgrove"));
  EXPECT_EQ(*resource_dir(app), fs::path("/opt/mossgrove"));
  EXPECT_EQ(*node_exe_path(app), fs::path("/opt/mossgrove/runtime/node"));
  EXPECT_EQ(*gateway_dir(app), fs::path("/opt/mossgrove/gateway"));
}

TEST(ResourcePaths, ShellErrorIsNamedInEveryOperation) {
  // The resource-dir error must reach the caller of every path function, naming both "resource
  // directory" and the underlying message.
  FakeApp app(fail("no executable path"));
  for (const auto& r : {resource_dir(app), node_exe_path(app), gateway_dir(app), openclaw_entry_path(app)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("resource directory"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("no executable path"), std::string::npos) << r.error();
  }
}

TEST(OpenclawEntry, CandidatesInOrder) {
  struct Case {
    std::vector<std::string> present;
    std::string expected;
  };
  // When all three candidates exist, node_modules/openclaw/openclaw.mjs wins. When none exists,
  // dist/cli.mjs is returned anyway.
  const Case cases[] = {
      {{}, "node_modules/openclaw/dist/cli.mjs"},
      {{"node_modules/openclaw/dist/cli.mjs"}, "node_modules/openclaw/dist/cli.mjs"},
      {{"node_modules/.bin/openclaw"}, "node_modules/.bin/openclaw"},
      {{"node_modules/openclaw/openclaw.mjs"}, "node_modules/openclaw/openclaw.mjs"},
      {{"node_modules/.bin/openclaw", "node_modules/openclaw/openclaw.mjs",
        "node_modules/openclaw/dist/cli.mjs"},
       "node_modules/openclaw/openclaw.mjs"},
  };
  for (const auto& c : cases) {
    TempHome res;
    for (const auto& p : c.present) touch(res.path() / "gateway" / p);
    FakeApp app(res.path());
    auto entry = openclaw_entry_path(app);
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(*entry, res.path() / "gateway" / c.expected);
  }
}

TEST(OpenclawEntry, FolderAndFollowedLinkCount) {
  TempHome res;
  const fs::path bin = res.path() / "gateway/node_modules/.bin";
  // The existence check follows links: a folder at the candidate's path counts, but a link
  // pointing at nothing does not, and the search falls through to the default.
  fs::create_directories(bin / "openclaw");  // a folder of that name counts
  FakeApp app(res.path());
  EXPECT_EQ(*openclaw_entry_path(app), bin / "openclaw");

  fs::remove_all(bin / "openclaw");
  fs::create_symlink(res.path() / "nowhere", bin / "openclaw");  // dangling link does not
  EXPECT_EQ(*openclaw_entry_path(app), res.path() / "gateway/node_modules/openclaw/dist/cli.mjs");
}

TEST(EnsureStateDir, CreatesSilentlyAndIsIdempotent) {
  TempHome home;
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    // Running it a second time on an existing folder also succeeds and prints nothing.
    EXPECT_TRUE(ensure_state_dir().ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fs::is_directory(home.state_dir()));
  }
}

TEST(EnsureStateDir, CreatesMissingParents) {
  TempHome home;
  // HOME points at a/b, which does not exist yet, so the missing parents are created along with
  // .mossgrove.
  EnvVar deeper("HOME", (home.path() / "a" / "b").c_str());
  EXPECT_TRUE(ensure_state_dir().ok());
  EXPECT_TRUE(fs::is_directory(home.path() / "a/b/.mossgrove"));
}

TEST(EnsureStateDir, FileInTheWayIsReportedAndStartupGoesOn) {
  TempHome home;
  // A file in the way is reported on stderr while the call still returns ok. The regex accepts any
  // strerror text and any errno.
  std::ofstream(home.state_dir()) << "not a folder";
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(ensure_state_dir().ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("failed to create state directory \"" + home.state_dir().string() +
                                                "\": [A-Za-z ]+ \\(os error [0-9]+\\)\n")))
      << err;
  EXPECT_TRUE(fs::is_regular_file(home.state_dir()));
}

// Modes as an earlier version left them (a 0755 folder, 0644 logs), or
// things that are not ours to change.
TEST(EnsureStateDir, IsPrivateAndNarrowsWhatAnEarlierVersionLeftWiderButNothingElse) {
  // arrange builds the starting state. modes lists paths relative to home with their expected
  // permission bits. stderr_text is the exact expected warning.
  struct Case {
    std::string name;
    std::function<void(const fs::path& home, const fs::path& state)> arrange;
    // Modes afterwards, of the entries themselves or of what their links point at.
    std::vector<std::pair<std::string, unsigned>> modes;
    std::string stderr_text;  // with {state} for the state directory's path
  };
  // make() creates a folder, or a file holding one line, and then sets its mode with chmod, so the
  // umask cannot change the starting mode.
  const auto make = [](const fs::path& p, unsigned mode, bool folder) {
    if (folder) fs::create_directories(p);
    else std::ofstream(p) << "earlier line\n";
    ::chmod(p.c_str(), mode);
  };
  // The cases show that only the state folder and regular log files owned by this user are
  // narrowed: the folder to 0700, the logs to 0600. Links, FIFOs and folders keep their modes and
  // get one warning line each. Narrowing only removes bits, so a 0400 log stays 0400.
  std::vector<Case> cases = {
      {"first start", [](const fs::path&, const fs::path&) {}, {{".mossgrove", 0700}}, ""},
      {"an earlier version's modes",
       [&](const fs::path&, const fs::path& state) {
         make(state, 0755, true);
         make(state / "app.log", 0644, false);
         make(state / "gateway.log", 0664, false);
       },
       {{".mossgrove", 0700}, {".mossgrove/app.log", 0600}, {".mossgrove/gateway.log", 0600}},
       ""},
      {"logs with execute bits",
       [&](const fs::path&, const fs::path& state) {
         make(state, 0700, true);
         make(state / "app.log", 0777, false);
         make(state / "gateway.log", 0700, false);
       },
       {{".mossgrove/app.log", 0600}, {".mossgrove/gateway.log", 0600}},
       ""},
      {"a FIFO in a log's place",
       [&](const fs::path&, const fs::path& state) {
         make(state, 0700, true);
         ASSERT_EQ(::mkfifo((state / "gateway.log").c_str(), 0644), 0);
       },
       {{".mossgrove/gateway.log", 0644}},
       "log file \"{state}/gateway.log\" is not a regular file; its permissions are left as they are\n"},
      {"private already",
       [&](const fs::path&, const fs::path& state) {
         make(state, 0700, true);
         make(state / "app.log", 0400, false);
       },
       {{".mossgrove", 0700}, {".mossgrove/app.log", 0400}},
       ""},
      {"a linked state directory",
       [&](const fs::path& home, const fs::path& state) {
         make(home / "real", 0755, true);
         fs::create_directory_symlink(home / "real", state);
       },
       {{"real", 0755}},
       "state directory \"{state}\" is a symbolic link; its permissions are left as they are\n"},
      {"a linked log",
       [&](const fs::path& home, const fs::path& state) {
         make(state, 0755, true);
         make(home / "shared.log", 0644, false);
         fs::create_symlink(home / "shared.log", state / "gateway.log");
       },
       {{".mossgrove", 0700}, {"shared.log", 0644}},
       "log file \"{state}/gateway.log\" is a symbolic link; its permissions are left as they are\n"},
      {"a folder in a log's place",
       [&](const fs::path&, const fs::path& state) {
         make(state, 0700, true);
         make(state / "app.log", 0755, true);
       },
       {{".mossgrove/app.log", 0755}},
       "log file \"{state}/app.log\" is not a regular file; its permissions are left as they are\n"},
  };
  // Only root can give a file to another user here.
  if (::geteuid() == 0) {
    // Only root can chown, so this case runs only then. uid 65534 is simply an owner other than
    // root.
    cases.push_back({"another user's log",
                     [&](const fs::path&, const fs::path& state) {
                       make(state, 0700, true);
                       make(state / "app.log", 0644, false);
                       ASSERT_EQ(::chown((state / "app.log").c_str(), 65534, 65534), 0);
                     },
                     {{".mossgrove/app.log", 0644}},
                     "log file \"{state}/app.log\" belongs to another user; its permissions are left as they are\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    c.arrange(home.path(), home.state_dir());
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(ensure_state_dir().ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Replaces each {state} placeholder with the real state path before comparing.
    EXPECT_EQ(err, std::regex_replace(c.stderr_text, std::regex("\\{state\\}"), home.state_dir().string()));
    for (const auto& [relative, mode] : c.modes) EXPECT_EQ(mode_of(home.path() / relative), mode) << relative;
    // Where app.log is a regular file, its contents must be unchanged: only its mode is narrowed.
    if (fs::is_regular_file(home.state_dir() / "app.log") && !fs::is_symlink(home.state_dir() / "app.log")) {
      EXPECT_EQ(read_all(home.state_dir() / "app.log"), "earlier line\n");  // narrowed, never rewritten
    }
  }
}

TEST(StateDir, ARelativeHomeIsMadeAbsoluteOnce) {
  TempHome home;
  const fs::path before = fs::current_path();
  // The working directory moves to home, so the relative HOME "relhome" resolves beneath it. After
  // the later change to "/", state_dir must still use the absolute value written back into HOME.
  // An absolute HOME is left as it is, and the original working directory is restored at the end.
  fs::current_path(home.path());
  {
    EnvVar relative("HOME", "relhome");
    make_home_absolute();
    EXPECT_EQ(std::string(std::getenv("HOME")), (home.path() / "relhome").string());
    fs::current_path("/");
    EXPECT_EQ(*state_dir(), home.path() / "relhome" / ".mossgrove");
  }
  {
    EnvVar absolute("HOME", "/an/absolute/home");
    make_home_absolute();
    EXPECT_EQ(std::string(std::getenv("HOME")), "/an/absolute/home");
  }
  fs::current_path(before);
}

TEST(EnsureStateDir, RemovesOnlyTheTemporaryFilesThatCutOffSavesLeft) {
  TempHome home;
  const fs::path state = home.state_dir();
  // Names cleaned up are a known saved file's name, then ".tmp.", then exactly six letters or
  // digits. devices/paired.json is one of them. The kept names pin the edges: no suffix, three or
  // seven characters, other characters, an unknown base name, a file outside its own folder, or
  // the workspace.
  const std::vector<std::string> ours = {"config.json.tmp.a1B2c3", "device-identity.json.tmp.XyZ789",
                                         "openclaw.json.tmp.000000", "gateway-process.json.tmp.qwerty",
                                         "devices/paired.json.tmp.Ab12Cd"};
  const std::vector<std::string> others = {"config.json.tmp",       "config.json.tmp.abc",      "config.json.tmp.abcdefg",
                                           "notes.json.tmp.abcdef", "config.json.tmp.ab-cd_",  "paired.json.tmp.abcdef",
                                           "devices/config.json.tmp.abcdef", "workspace/config.json.tmp.abcdef"};
  // Backdated to one second past kLeftoverAge, so each file counts as stale. The undated
  // config.json.tmp.Nw1234 is fresh and must survive.
  const auto stale = fs::file_time_type::clock::now() - file_io::kLeftoverAge - std::chrono::seconds(1);
  for (const auto& name : ours) {
    touch(state / name);
    fs::last_write_time(state / name, stale);
  }
  for (const auto& name : others) {
    touch(state / name);
    fs::last_write_time(state / name, stale);
  }
  // One that a copy of the program running beside this one is saving through now.
  touch(state / "config.json.tmp.Nw1234");
  ASSERT_TRUE(ensure_state_dir().ok());
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(state / name)) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(state / name)) << name;
  EXPECT_TRUE(fs::exists(state / "config.json.tmp.Nw1234"));

  // Never in a folder that a link in the place of devices leads to.
  TempHome linked;
  touch(linked.path() / "elsewhere" / "paired.json.tmp.abcdef");
  fs::last_write_time(linked.path() / "elsewhere" / "paired.json.tmp.abcdef", stale);
  fs::create_directories(linked.state_dir());
  // When devices is a symbolic link, stale files in the folder it points to are left alone.
  fs::create_directory_symlink(linked.path() / "elsewhere", linked.state_dir() / "devices");
  ASSERT_TRUE(ensure_state_dir().ok());
  EXPECT_TRUE(fs::exists(linked.path() / "elsewhere" / "paired.json.tmp.abcdef"));
}

TEST(EnsureStateDir, AFolderOfAnotherUserStopsStartUpNamingItAndItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a folder to another user";
  TempHome home;
  fs::create_directories(home.state_dir());
  std::ofstream(home.state_dir() / "device-identity.json") << "{";
  // A state folder owned by another uid stops startup. The error names that uid and the current
  // user, and device-identity.json is left untouched.
  ASSERT_EQ(::chown(home.state_dir().c_str(), 54321, 54321), 0);
  ::testing::internal::CaptureStderr();
  Status status = ensure_state_dir();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "state directory \"" + home.state_dir().string() +
                                "\" belongs to uid 54321, not to this user, root (uid 0); give it back to this user "
                                "or remove it");
  EXPECT_EQ(read_all(home.state_dir() / "device-identity.json"), "{");
}

TEST(EnsureStateDir, AFolderItsOwnerCannotEnterStopsStartUp) {
  TempHome home;
  fs::create_directories(home.state_dir());
  // In a child process: root enters any folder, so there the test takes on another user's id.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0) {
          // Runs in the EXPECT_EXIT child. The group is set before the user, since after setuid
          // the process could no longer change its group. Exit code 2 means setup failed, 3 the
          // expected error, 4 an unexpected success. chmod 0 then denies entry even to the owner.
          if (::chown(home.path().c_str(), 54321, 54321) != 0 || ::chown(home.state_dir().c_str(), 54321, 54321) != 0 ||
              ::setgid(54321) != 0 || ::setuid(54321) != 0)
            std::_Exit(2);
        }
        ::chmod(home.state_dir().c_str(), 0);
        Status status = ensure_state_dir();
        std::fprintf(stderr, "[%s]", status.ok() ? "ok" : status.error().c_str());
        std::_Exit(status.ok() ? 4 : 3);
      },
      ::testing::ExitedWithCode(3),
      "^\\[state directory \"" + home.state_dir().string() + "\" of .* cannot be used: Permission denied \\(os error 13\\)\\]$");
}

TEST(StateDir, EveryWriterMakesItPrivate) {
  // A folder removed while the program runs comes back private, whoever writes first.
  const std::vector<std::pair<std::string, std::function<bool()>>> writers = {
      {"save_config", [] { return save_config(AppConfig{}).ok(); }},
      {"write_openclaw_config",
       [] { return write_openclaw_config(ProviderConfig{"anthropic", "sk-key", {}, {}, {}}).ok(); }},
      {"load_or_create", [] { return load_or_create().ok(); }},
      {"pre_seed_pairing",
       [] {
         // The identity is created first and the state folder is then removed, so pre_seed_pairing
         // itself has to recreate it.
         auto identity = load_or_create();
         if (!identity) return false;
         fs::remove_all(*state_dir());
         return pre_seed_pairing(*identity).ok();
       }},
      {"record_gateway_process", [] { return record_gateway_process(*state_dir(), ::getpid()).ok(); }},
  };
  // Each writer runs in a fresh home whose state folder does not exist yet. Whatever it creates
  // must come out 0700, devices included when present.
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    TempHome home;
    ASSERT_TRUE(write());
    EXPECT_EQ(mode_of(home.state_dir()), 0700u);
    if (fs::exists(home.state_dir() / "devices")) {
      EXPECT_EQ(mode_of(home.state_dir() / "devices"), 0700u);
    }
  }
}

// "[YYYY-MM-DDTHH:MM:SS(.fff|.ffffff|.fffffffff)?+00:00] "
const std::regex kStamp(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\] )");

TEST(AppendLogLine, CreatesFileWithOneLine) {
  TempHome home;
  const fs::path file = home.path() / "x.log";
  // The new file gets mode 0600, and its only line starts with the stamp at position 0.
  append_log_line(file, "hello");
  const std::string text = read_all(file);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, kStamp)) << text;
  EXPECT_EQ(m.position(0), 0);
  EXPECT_EQ(text.substr(m.length(0)), "hello\n");
  EXPECT_EQ(mode_of(file), 0600u);  // only its owner reads the gateway's output
}

TEST(AppendLogLine, MessagesAreWrittenUnchanged) {
  struct Case {
    std::string existing;
    std::string message;
    std::string tail_after_stamp;
  };
  // Messages are written raw: an empty message gives just the stamp and a newline, and inner
  // newlines stay as they are. No newline is added before the stamp when the existing text lacks
  // one.
  const Case cases[] = {
      {"", "", "\n"},
      {"", "two\nlines", "two\nlines\n"},
      {"", "  padded  \\ \"q\"", "  padded  \\ \"q\"\n"},
      {"no newline at end", "next", "next\n"},
  };
  for (const auto& c : cases) {
    TempHome home;
    const fs::path file = home.path() / "x.log";
    if (!c.existing.empty()) std::ofstream(file, std::ios::binary) << c.existing;
    append_log_line(file, c.message);
    const std::string text = read_all(file);
    ASSERT_EQ(text.compare(0, c.existing.size(), c.existing), 0);
    const std::string rest = text.substr(c.existing.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, kStamp)) << rest;
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(rest.substr(m.length(0)), c.tail_after_stamp);
  }
}

TEST(AppendLogLine, AppendsToStateDirFilesAndKeepsOrder) {
  TempHome home;
  // The appenders need the state folder to exist already. append_app_log writes to app.log and
  // append_gateway_log to gateway.log, in call order.
  ASSERT_TRUE(ensure_state_dir().ok());
  append_app_log("first");
  append_app_log("second");
  append_gateway_log("gw");
  const std::string app = read_all(home.state_dir() / "app.log");
  EXPECT_LT(app.find("] first\n"), app.find("] second\n"));
  EXPECT_NE(app.find("] second\n"), std::string::npos);
  EXPECT_EQ(std::count(app.begin(), app.end(), '\n'), 2);
  const std::string gw = read_all(home.state_dir() / "gateway.log");
  EXPECT_NE(gw.find("] gw\n"), std::string::npos);
  EXPECT_EQ(std::count(gw.begin(), gw.end(), '\n'), 1);
}

TEST(AppendLogLine, MissingStateDirIsReportedAndNotCreated) {
  TempHome home;
  ::testing::internal::CaptureStderr();
  // With no state folder, the append fails with "No such file or directory" on stderr and does not
  // create the folder.
  append_app_log("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "failed to write log to \"" + (home.state_dir() / "app.log").string() +
                     "\": No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(home.state_dir()));
}

TEST(AppendLogLine, FolderInTheWayIsReported) {
  TempHome home;
  fs::create_directories(home.state_dir() / "gateway.log");
  ::testing::internal::CaptureStderr();
  append_gateway_log("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("failed to write log to \"" + (home.state_dir() / "gateway.log").string() + "\": "),
            std::string::npos) << err;
  EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
}

TEST(AppendLogLine, AFifoThatNobodyReadsIsReportedWithoutWaiting) {
  TempHome home;
  fs::create_directories(home.state_dir());
  const fs::path fifo = home.state_dir() / "gateway.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<std::string> done;
  auto result = done.get_future();
  std::thread writer([&] {
    ::testing::internal::CaptureStderr();
    append_gateway_log("lost");
    done.set_value(::testing::internal::GetCapturedStderr());
  });
  // Waits up to 5s for the append to return. Only if it is still stuck is a reader opened, so the
  // writer thread can finish and join() does not hang the test.
  const bool returned = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const int reader = returned ? -1 : ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer go
  writer.join();
  if (reader >= 0) ::close(reader);
  ASSERT_TRUE(returned) << "the append waited for a reader";
  // os error 6 (ENXIO) is what a non-blocking open for writing gives on a FIFO that has no reader.
  EXPECT_EQ(result.get(), "failed to write log to \"" + fifo.string() + "\": No such device or address (os error 6)\n");
}

TEST(AppendLogLine, ALinkPlantedAsALogIsNotWrittenThrough) {
  TempHome home;
  fs::create_directories(home.state_dir());
  const fs::path elsewhere = home.path() / "elsewhere.log";
  fs::create_symlink(elsewhere, home.state_dir() / "app.log");
  ::testing::internal::CaptureStderr();
  append_app_log("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(elsewhere));
  // The expected error is the one open gives for a final symbolic link when it refuses to follow
  // it, and the link's target is never created.
  EXPECT_EQ(err, "failed to write log to \"" + (home.state_dir() / "app.log").string() +
                     "\": Too many levels of symbolic links (os error 40)\n");
}

TEST(AppendLogLine, ConcurrentWritersKeepLinesWhole) {
  TempHome home;
  const fs::path file = home.path() / "c.log";
  // 4 threads each append 50 lines of one digit plus 3000 'x' characters. That makes 200 lines,
  // each of which must be a stamp followed by exactly 3001 characters, so no two writes
  // interleaved.
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) append_log_line(file, std::to_string(t) + payload);
    });
  for (auto& th : threads) th.join();
  std::istringstream in(read_all(file));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kStamp));
    ASSERT_EQ(m.position(0), 0);
    ASSERT_EQ(line.size() - m.length(0), payload.size() + 1);
  }
  EXPECT_EQ(lines, 200);
}

}  // namespace
}  // namespace mossgrove
