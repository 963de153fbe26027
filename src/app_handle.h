// What the native side needs from the desktop shell: its resource directory and
// a way to emit an event to every web view. The shell implements it; tests use
// a recording fake.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "result.h"

namespace mossgrove {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The folder that holds the executable (and `runtime/`, `gateway/`).
  virtual Result<std::filesystem::path> resource_dir() const = 0;
  // Delivers `payload` as event `event` to every web view; may fail.
  virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace mossgrove
