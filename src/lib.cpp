// The program's wiring: context, start-up hook, the router's hook into the
// shell, window events and the exit.
#include "lib.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <pthread.h>

#include "commands.h"
#include "config_store.h"
#include "device_identity.h"
#include "file_io.h"
#include "gateway_manager.h"
#include "log_facade.h"
#include "paths.h"
#include "runtime.h"
#include "shell/embedded.h"
#include "shell/link_opener.h"

namespace mossgrove {

namespace {

using namespace std::chrono_literals;

spdlog::logger& log() { return logging::logger(logging::kLib); }

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

// The shell's asynchronous runtime: command bodies, the start-up and
// close-time tasks and everything the gateway manager does run on it. It
// lives until the process ends.
Runtime& runtime() {
  static Runtime* instance = new Runtime();
  return *instance;
}

// Holds the exit back while close-time stops are still running.
class ExitGate {
 public:
  class Ticket {
   public:
    explicit Ticket(ExitGate& gate) : gate_(&gate) {}
    Ticket(Ticket&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (gate_) gate_->leave();
    }

   private:
    ExitGate* gate_;
  };

  Ticket enter() {
    std::lock_guard lock(mutex_);
    ++pending_;
    return Ticket(*this);
  }

  // True when nothing is pending any more, false when `limit` passed first.
  bool wait(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return pending_ == 0; });
  }

 private:
  void leave() {
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  int pending_ = 0;
};

ExitGate& exit_gate() {
  static ExitGate* gate = new ExitGate();
  return *gate;
}

// stop_on_exit bounds itself to 10 s; this only guards against a task that
// never got to run at all.
constexpr auto kExitWaitLimit = 12s;

struct ContextJob {
  shell::AssetTable assets;
  std::optional<Result<shell::Context>> result;
};

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
shell::Context build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  ContextJob job{shell::embedded_assets(), std::nullopt};
  pthread_t thread;
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          pthread_setname_np(pthread_self(), "build-context");
          auto* job = static_cast<ContextJob*>(arg);
          job->result.emplace(create_context(job->assets));
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(rc));
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    fatal("failed to create the generated application context: " +
          (job.result ? job.result->error() : std::string("the thread ended without a context")));
  }
  return std::move(job.result->value());
}

Task<void> stop_on_exit_task(shell::App& app, ExitGate::Ticket ticket) {
  co_await stop_on_exit(app);
  (void)ticket;
}

}  // namespace

Result<shell::Context> create_context(shell::AssetTable assets) {
  shell::Context context;
  context.package = {
      .product_name = "Mossgrove",
      .version = MOSSGROVE_VERSION,
      .description = "Mossgrove — a desktop client for a local OpenClaw gateway",
      .package_name = "mossgrove",
      .identifier = "ai.mossgrove.Mossgrove",
  };
  context.windows.push_back({
      .label = "main",
      .page = "index.html",
      .title = "Mossgrove",
      .width = 1200,
      .height = 800,
      .min_width = 800,
      .min_height = 600,
      .resizable = true,
  });
  if (!assets.find("/index.html")) return fail("the embedded assets have no /index.html");
  context.assets = assets;
  auto png = shell::embedded_window_icon_png();
  auto icon = shell::load_icon_png(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
  if (!icon) return fail(icon.error());
  context.window_icon = std::move(icon.value());
  return context;
}

Status setup_hook(shell::App& app) {
  // Without a home folder nothing can be stored: start-up stops here.
  if (Status dir = ensure_state_dir(); !dir) return dir;
  log().info("Mossgrove starting up");
  LoadedConfig loaded = load_config();
  AppConfig config = std::move(loaded.config);
  std::string token = ensure_gateway_token(config);
  std::uint16_t port = gateway_port(config);
  // A settings file that exists but cannot be read is kept under a name of
  // its own before anything replaces it; the wizard says where. One that
  // cannot be moved stays as it is, and only a save the user causes replaces it.
  std::optional<std::filesystem::path> config_kept_at;
  if (loaded.existing_file_unusable) {
    if (auto aside = set_aside_config(); aside) {
      log().warn("the settings could not be read; they are kept in {}", quoted_path(*aside));
      config_kept_at = std::move(aside).value();
    } else {
      log().warn("{}", aside.error());
    }
  }
  if (!loaded.existing_file_unusable || config_kept_at) {
    if (Status saved = save_config(config); !saved) log().warn("failed to save config during startup: {}", saved.error());
  }
  log().info("gateway port: {}", port);
  // The page's one peer besides its own origin: the gateway of this run.
  app.allow_connections_to("ws://127.0.0.1:" + std::to_string(port));
  auto identity = load_or_create();
  if (!identity) return fail("failed to load/create device identity: " + identity.error());
  if (Status paired = pre_seed_pairing(*identity); !paired) {
    log().warn("failed to pre-seed device pairing: {}", paired.error());
  }
  auto manager = GatewayManager::create(app.handle(), port, std::move(token));
  bool setup_completed = config.setup_completed_at && !config.setup_completed_at->empty();
  auto state = std::make_shared<AppState>(std::move(config), manager, std::move(identity.value()));
  state->config_kept_at = std::move(config_kept_at);
  app.state().manage(std::move(state));
  if (setup_completed) runtime().spawn(auto_start_gateway(manager));
  return {};
}

Task<void> auto_start_gateway(std::shared_ptr<GatewayManager> manager) {
  Status started = co_await manager->start();
  if (!started) log().error("failed to auto-start gateway: {}", started.error());
}

void handle_window_event(shell::Window& window, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  log().info("window close requested — stopping gateway");
  runtime().spawn(stop_on_exit_task(window.app(), exit_gate().enter()));
}

Task<void> stop_on_exit(shell::App& app) {
  auto state = app.state().get<AppState>();
  if (!state) co_return;
  std::shared_ptr<GatewayManager> manager = state->manager;
  std::optional<Status> stopped = co_await with_timeout(manager->stop(), std::chrono::seconds(10));
  if (!stopped) {
    log().warn("gateway stop timed out (10s) — process may have been force-killed");
  } else if (!*stopped) {
    log().warn("gateway stop error on exit: {}", stopped->error());
  } else {
    log().info("gateway stopped cleanly on exit");
  }
}

void run() {
  // Before any thread: setenv is safe only then.
  make_home_absolute();
  logging::install_stderr_sink();
  // A logout, a plain kill or Ctrl+C closes the window the way its close
  // button does: the gateway is stopped and the program exits 0.
  shell::close_windows_on_termination_signals(
      [](std::string_view name) { log().info("signal {} received — closing the window", name); });
  shell::Builder builder;
  builder.plugin(shell::make_link_opener());
  builder.setup(setup_hook);
  builder.invoke_handler([](shell::App& app, CommandCall&& call) {
    return invoke_handler(std::move(call), app.state(), runtime());
  });
  builder.on_window_event(handle_window_event);
  shell::Context context = build_context_on_thread();
  auto status = builder.run(std::move(context));
  if (!status) fatal("error while running Mossgrove: " + status.error());
  // The window is gone; the gateway stop it started must finish first.
  exit_gate().wait(kExitWaitLimit);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace mossgrove
