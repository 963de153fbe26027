// The shell on its own, for its tests: the embedded page, the link opener and
// a small router whose commands exercise the bridge. It writes each window
// event it sees to standard output.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "config_store.h"
#include "shell/embedded.h"
#include "shell/link_opener.h"
#include "shell/shell.h"

using namespace mossgrove;

int main() {
  shell::Builder builder;
  builder.plugin(shell::make_link_opener())
      .setup([](shell::App& app) -> Status {
        // As the program does: the page may reach the gateway port of this run.
        app.allow_connections_to("ws://127.0.0.1:" + std::to_string(gateway_port(AppConfig{})));
        std::printf("setup\n");
        std::fflush(stdout);
        return {};
      })
      .invoke_handler([](shell::App& app, CommandCall&& call) {
        const auto& name = call.name();
        if (name == "echo") {
          call.resolve(call.args());
        } else if (name == "fail") {
          call.reject(call.args().value("message", ""));
        } else if (name == "later") {
          // Answers and emits from a worker thread, as the real commands do.
          std::thread([call = std::move(call), &app]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            auto status = app.handle()->emit(call.args().at("event").get<std::string>(), call.args().at("payload"));
            call.resolve(status.ok());
          }).detach();
        } else if (name == "bytes") {
          // Answers with exactly the bytes given, UTF-8 or not (a path from a
          // home folder whose name is not UTF-8).
          std::string bytes;
          for (int b : call.args().value("bytes", std::vector<int>{})) bytes += static_cast<char>(b);
          if (call.args().value("ok", false))
            call.resolve(bytes);
          else
            call.reject(bytes);
        } else if (name == "verify_api_key") {
          // Every key passes, so that the wizard's later steps can be laid out.
          call.resolve(true);
        } else if (name == "drop") {
          // Accepted but never answered.
        } else {
          return false;
        }
        return true;
      })
      .on_window_event([](shell::Window& window, const shell::WindowEvent& event) {
        if (event.kind == shell::WindowEventKind::CloseRequested) std::printf("close-requested %s\n", window.label().c_str());
        if (event.kind == shell::WindowEventKind::Destroyed) std::printf("destroyed %s\n", window.label().c_str());
        std::fflush(stdout);
      });

  shell::Context context;
  context.package = {"Mossgrove", "0.2.0", "Mossgrove — test shell", "mossgrove", "ai.mossgrove.Mossgrove"};
  context.windows.push_back({"main", "index.html", "Mossgrove", 1200, 800, 800, 600, true});
  context.assets = shell::embedded_assets();
  auto status = builder.run(std::move(context));
  if (!status) {
    std::fprintf(stderr, "error while running Mossgrove: %s\n", status.error().c_str());
    return 101;
  }
  std::printf("exit\n");
  std::fflush(stdout);
  return 0;
}
