#include "lib.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <pthread.h>

#include "config_store.h"
#include "device_identity.h"
#include "log_facade.h"
#include "paths.h"
#include "shell/embedded.h"
#include "shell/link_opener.h"

namespace mossgrove {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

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
  if (!png.empty()) {
    auto icon = shell::load_icon_png(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
    if (!icon) return fail(icon.error());
    context.window_icon = std::move(icon.value());
  }
  return context;
}

Status setup_hook(shell::App& app) {
  auto& log = logging::logger(logging::kLib);
  (void)ensure_state_dir();
  log.info("Mossgrove starting up");
  LoadedConfig loaded = load_config();
  AppConfig config = std::move(loaded.config);
  std::string token = ensure_gateway_token(config);
  std::uint16_t port = gateway_port(config);
  // A settings file that exists but cannot be read stays as it is: only a
  // save the user causes replaces it.
  if (!loaded.existing_file_unusable) {
    if (Status saved = save_config(config); !saved) log.warn("failed to save config during startup: {}", saved.error());
  }
  log.info("gateway port: {}", port);
  auto identity = load_or_create();
  if (!identity) return fail("failed to load/create device identity: " + identity.error());
  if (Status paired = pre_seed_pairing(*identity); !paired) {
    log.warn("failed to pre-seed device pairing: {}", paired.error());
  }
  (void)app;
  (void)token;
  return {};
}

void run() {
  shell::Builder builder;
  builder.plugin(shell::make_link_opener());
  builder.setup(setup_hook);
  shell::Context context = build_context_on_thread();
  auto status = builder.run(std::move(context));
  if (!status) fatal("error while running Mossgrove: " + status.error());
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace mossgrove
