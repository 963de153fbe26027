// Drives the real window in tests: a private X server (Xvfb), the program
// under test started with WebKit's automation enabled, and WebKitWebDriver
// spoken to over plain HTTP.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/ports.h"

namespace mossgrove::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process in its own process group, its output sent to files.
// Without a session bus unless `env` names one: a GLib program with a DISPLAY
// and no bus autolaunches one (dbus-launch), and that daemon leaves the
// group and outlives the test.
class Child {
 public:
  Child(const std::vector<std::string>& argv, std::map<std::string, std::string> env,
        const std::filesystem::path& out, const std::filesystem::path& err, int keep_fd = -1) {
    env.try_emplace("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto name = entry.substr(0, entry.find('='));
      if (!env.count(name)) env_text.push_back(entry);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // A test that crashes or is killed (ctest's time limit) takes its
      // children with it; the destructor handles every other ending.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keep_fd) ::close(fd);
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status (or 128 + signal), once the process has ended.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto deadline = Clock::now() + limit;
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Whatever the program left in its group goes with it.
        ::kill(-pid_, SIGKILL);
        return status_;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  void kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGKILL);
    wait_exit(10s);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A private X server on a display number of its own choosing.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::filesystem::path& dir) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24",
                                 "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, dir / "xvfb.out", dir / "xvfb.err", fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      if (::poll(&p, 1, 200) > 0) {
        char c;
        ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number += c;
      }
    }
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start: " + read_all(dir / "xvfb.err"));
    display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
};

struct HttpReply {
  long status = 0;
  nlohmann::json body;
};

inline HttpReply http(const std::string& method, const std::string& url, const std::optional<nlohmann::json>& body,
                      long timeout_s = 60) {
  CURL* curl = curl_easy_init();
  std::string out, payload = body ? body->dump() : "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  HttpReply reply;
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK) reply.body = nlohmann::json::parse(out, nullptr, false);
  return reply;
}

// A program with one web view, started for automation, and a WebDriver
// session attached to it.
class DesktopSession {
 public:
  struct Options {
    std::filesystem::path program;
    std::filesystem::path home;
    std::map<std::string, std::string> env;
    bool attach = true;  // start WebKitWebDriver and a session
  };

  explicit DesktopSession(Options options) : options_(std::move(options)) {
    dir_ = options_.home / "session";
    std::filesystem::create_directories(dir_);
    display_ = std::make_unique<VirtualDisplay>(dir_);
    int inspector = free_port();
    std::map<std::string, std::string> env = {
        {"DISPLAY", display_->display()},
        {"HOME", options_.home.string()},
        {"XDG_CONFIG_HOME", (options_.home / ".config").string()},
        {"XDG_DATA_HOME", (options_.home / ".local/share").string()},
        {"XDG_CACHE_HOME", (options_.home / ".cache").string()},
        {"XDG_RUNTIME_DIR", dir_.string()},
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
        {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector)},
    };
    for (const auto& [k, v] : options_.env) env[k] = v;
    program_ = std::make_unique<Child>(std::vector<std::string>{options_.program.string()}, env, dir_ / "stdout",
                                       dir_ / "stderr");
    if (!options_.attach) return;
    driver_port_ = free_port();
    driver_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(driver_port_),
                                 "--target=127.0.0.1:" + std::to_string(inspector)},
        // Like the program, no session bus: a bus (and what it writes) would
        // otherwise be started for the driver in the test's HOME.
        std::map<std::string, std::string>{{"DISPLAY", display_->display()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                           {"XDG_RUNTIME_DIR", dir_.string()}},
        dir_ / "driver.out", dir_ / "driver.err");
    // The driver and the program's inspector server both take a moment on a
    // busy machine: retry until a session exists.
    auto deadline = Clock::now() + 90s;
    while (Clock::now() < deadline) {
      if (program_->wait_exit(0ms)) break;
      auto reply = http("POST", base() + "/session", nlohmann::json{{"capabilities", {{"alwaysMatch", nlohmann::json::object()}}}}, 30);
      if (reply.status == 200 && reply.body.contains("value") && reply.body["value"].contains("sessionId")) {
        session_ = reply.body["value"]["sessionId"];
        break;
      }
      std::this_thread::sleep_for(250ms);
    }
    if (session_.empty()) {
      throw std::runtime_error("no WebDriver session; program stderr: " + read_all(dir_ / "stderr") +
                               " driver: " + read_all(dir_ / "driver.err"));
    }
  }

  ~DesktopSession() {
    driver_.reset();
    program_.reset();
    display_.reset();
  }

  Child& program() { return *program_; }
  const std::string& display() const { return display_->display(); }
  std::string stdout_text() const { return read_all(dir_ / "stdout"); }
  std::string stderr_text() const { return read_all(dir_ / "stderr"); }

  // Runs `script` in the page; it finishes by calling its last argument.
  nlohmann::json execute_async(const std::string& script, nlohmann::json args = nlohmann::json::array()) {
    return command("POST", "/execute/async", nlohmann::json{{"script", script}, {"args", args}});
  }
  nlohmann::json execute(const std::string& script, nlohmann::json args = nlohmann::json::array()) {
    return command("POST", "/execute/sync", nlohmann::json{{"script", script}, {"args", args}});
  }
  std::string url() { return command("GET", "/url", std::nullopt).get<std::string>(); }
  std::string find_css(const std::string& selector) {
    auto v = command("POST", "/element", nlohmann::json{{"using", "css selector"}, {"value", selector}});
    return v.begin().value().template get<std::string>();
  }
  void click(const std::string& element) { command("POST", "/element/" + element + "/click", nlohmann::json::object()); }
  // A sandboxed frame (an origin of its own) added to the page; scripts run
  // in it until leave_frame().
  void enter_foreign_frame() {
    auto index = execute(
        "const f = document.createElement('iframe'); f.setAttribute('sandbox', 'allow-scripts');"
        "document.body.appendChild(f); return window.frames.length - 1;");
    command("POST", "/frame", nlohmann::json{{"id", index}});
  }
  void leave_frame() { command("POST", "/frame/parent", nlohmann::json::object()); }
  void close_window() { command("DELETE", "/window", std::nullopt); }

  // Waits until `predicate` (a script returning a truth value) holds in the page.
  bool wait_for(const std::string& predicate, std::chrono::milliseconds limit = 60s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto v = execute("try { return !!(" + predicate + "); } catch (e) { return false; }");
      if (v.is_boolean() && v.get<bool>()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  nlohmann::json command(const std::string& method, const std::string& path, const std::optional<nlohmann::json>& body) {
    auto reply = http(method, base() + "/session/" + session_ + path, body);
    if (reply.status != 200) {
      throw std::runtime_error("WebDriver " + method + " " + path + " failed: " + std::to_string(reply.status) + " " +
                               reply.body.dump());
    }
    return reply.body["value"];
  }

 private:
  std::string base() const { return "http://127.0.0.1:" + std::to_string(driver_port_); }

  Options options_;
  std::filesystem::path dir_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<Child> program_;
  std::unique_ptr<Child> driver_;
  int driver_port_ = 0;
  std::string session_;
};

}  // namespace mossgrove::testing
