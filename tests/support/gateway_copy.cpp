// A second, separate copy of the program's gateway supervision, without a
// window, for tests that need one running beside their own:
//   gateway_copy <port> <resource-dir>
// starts the gateway with the HOME it was given, prints the state the start
// ended in, and stops the gateway once its standard input has closed.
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
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)runtime.block_on(manager->stop());
  return 0;
}
