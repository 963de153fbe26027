#include "lib.h"

#include <cstdio>
#include <cstdlib>

#include "shell/embedded.h"
#include "shell/link_opener.h"
#include "shell/shell.h"

namespace mossgrove {

void run() {
  shell::Builder builder;
  builder.plugin(shell::make_link_opener());
  shell::Context context;
  context.package = {"Mossgrove", "0.2.0", "Mossgrove", "mossgrove", "ai.mossgrove.Mossgrove"};
  context.windows.push_back({"main", "index.html", "Mossgrove", 1200, 800, 800, 600, true});
  context.assets = shell::embedded_assets();
  auto status = builder.run(std::move(context));
  if (!status) {
    std::fprintf(stderr, "error while running Mossgrove: %s\n", status.error().c_str());
    std::exit(101);
  }
  std::exit(0);
}

}  // namespace mossgrove
