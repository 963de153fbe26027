// The named loggers, the shared sinks and the standard-error sink.
#include "log_facade.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace mossgrove::logging {
namespace {

// One mutex guards both the logger map and the sink list. A logger made in logger() therefore
// starts with exactly the sinks added so far, and add_sink then pushes each later sink into every
// existing logger, so no logger misses a sink.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// Entries are never erased, so the returned reference stays valid for the whole run. The logger
// passes everything from debug up, and each sink filters further: the standard-error sink keeps
// only warn and above.
spdlog::logger& logger(const std::string& target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto made = std::make_shared<spdlog::logger>(target, r.sinks.begin(), r.sinks.end());
    made->set_level(spdlog::level::debug);
    it = r.loggers.emplace(target, std::move(made)).first;
  }
  return *it->second;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks.push_back(sink);
  for (auto& [name, l] : r.loggers) l->sinks().push_back(sink);
}

// Removes by pointer equality, from the shared list and from every existing logger.
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase(r.sinks, sink);
  for (auto& [name, l] : r.loggers) std::erase(l->sinks(), sink);
}

void install_stderr_sink() {
  // The static initializer runs once even under concurrent calls, so only the first call adds a
  // sink.
  static const bool installed = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_level(spdlog::level::warn);
    sink->set_pattern("[%Y-%m-%dT%H:%M:%S%z %l %n] %v");
    add_sink(std::move(sink));
    return true;
  }();
  (void)installed;
}

// An id shorter than 16 characters comes back whole.
std::string short_id(const std::string& device_id) { return device_id.substr(0, 16); }

}  // namespace mossgrove::logging
