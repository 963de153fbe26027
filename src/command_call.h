// One command call from the page: its name, its JSON arguments and the means
// to answer it exactly once (a compact-JSON success value or a bare error text).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace mossgrove {

class CommandCall {
 public:
  // ok: `payload` is compact JSON; !ok: `payload` is the bare error text.
  using Answer = std::function<void(bool ok, std::string payload)>;

  CommandCall(std::string name, nlohmann::json args, Answer answer)
      : name_(std::move(name)),
        args_(std::move(args)),
        answer_(std::make_shared<Answer>(std::move(answer))) {}

  const std::string& name() const { return name_; }
  const nlohmann::json& args() const { return args_; }

  // Bytes that are not UTF-8 become U+FFFD rather than an exception.
  void resolve(const nlohmann::json& value) {
    finish(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Success with a value already written as compact JSON, for records whose
  // key order matters (nlohmann::json would sort the keys).
  void resolve_encoded(std::string compact_json) { finish(true, std::move(compact_json)); }
  void reject(std::string error) { finish(false, std::move(error)); }
  // The one answer to a call that nothing handles.
  void reject_not_found() { reject("command " + name_ + " not found"); }
  bool answered() const { return !answer_ || !*answer_; }

 private:
  void finish(bool ok, std::string payload) {
    if (!answer_ || !*answer_) return;
    auto answer = std::move(*answer_);
    *answer_ = nullptr;
    answer(ok, std::move(payload));
  }

  std::string name_;
  nlohmann::json args_;
  std::shared_ptr<Answer> answer_;
};

}  // namespace mossgrove
