// An application handle for tests: a fixed resource directory and a record of
// every emitted event; emits can be made to fail, and watched as they happen.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"

namespace mossgrove::testing {

class RecordingAppHandle : public AppHandle {
 public:
  explicit RecordingAppHandle(std::filesystem::path resource_dir) : resource_dir_(std::move(resource_dir)) {}

  Result<std::filesystem::path> resource_dir() const override {
    if (resource_dir_.empty()) return fail("no resource directory in this test");
    return resource_dir_;
  }

  Status emit(std::string_view event, const nlohmann::json& payload) override {
    std::function<void(std::string_view, const nlohmann::json&)> watch;
    {
      std::lock_guard hold(mutex_);
      watch = watch_;
    }
    // Called as the emit happens, on the emitting thread (with the emitter's
    // locks held), and before the event is on record.
    if (watch) watch(event, payload);
    std::lock_guard hold(mutex_);
    events_.emplace_back(std::string(event), payload);
    if (fail_emits_) return fail("no web view to deliver to");
    return {};
  }

  void watch_emits(std::function<void(std::string_view, const nlohmann::json&)> watch) {
    std::lock_guard hold(mutex_);
    watch_ = std::move(watch);
  }

  void fail_emits(bool on) {
    std::lock_guard hold(mutex_);
    fail_emits_ = on;
  }

  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard hold(mutex_);
    return events_;
  }

  // The payloads of "gateway-state-changed", in order, as plain text.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) {
      if (name == "gateway-state-changed") out.push_back(payload.is_string() ? payload.get<std::string>() : payload.dump());
    }
    return out;
  }

 private:
  std::filesystem::path resource_dir_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  bool fail_emits_ = false;
  std::function<void(std::string_view, const nlohmann::json&)> watch_;
};

}  // namespace mossgrove::testing
