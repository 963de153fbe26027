// Sets or unsets one environment variable for the scope and restores it afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace mossgrove::testing {

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace mossgrove::testing
