// A second, separate copy of the program's gateway supervision, without a
// window, for tests that need one running beside their own:
//   gateway_copy <port> <resource-dir>
// starts the gateway with the HOME it was given, prints the state the start
// ended in, and stops the gateway once its standard input has closed.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "gateway_manager.h"
#include "runtime.h"
#include "support/recording_app_handle.h"

using namespace mossgrove;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  Runtime runtime(2);
  auto app = std::make_shared<testing::RecordingAppHandle>(argv[2]);
  auto manager = GatewayManager::create(app, static_cast<std::uint16_t>(std::atoi(argv[1])),
                                        "0123456789abcdef0123456789abcdef");
  Status started = runtime.block_on(manager->start());
  auto states = app->states();
  std::cout << (started.ok() ? (states.empty() ? "none" : states.back()) : started.error()) << std::endl;
  // The gateway shares this standard input and may make it non-blocking.
  for (;;) {
    pollfd wait{0, POLLIN, 0};
    (void)::poll(&wait, 1, -1);
    char buffer[256];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  (void)runtime.block_on(manager->stop());
  return 0;
}
