// The one collector of diagnostic records in tests: each record as
// "target|level|message", or all of them as text lines "level target message".
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "log_facade.h"

namespace mossgrove::testing {

class RecordSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> records() {
    std::lock_guard hold(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard hold(mutex_);
    records_.clear();
    text_.clear();
  }
  bool contains(const std::string& record) {
    auto all = records();
    return std::find(all.begin(), all.end(), record) != all.end();
  }
  std::size_t count(const std::string& record) {
    auto all = records();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), record));
  }
  // Every record as a line "level target message\n", in order.
  std::string text() {
    std::lock_guard hold(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string target(msg.logger_name.begin(), msg.logger_name.end());
    const auto level_view = spdlog::level::to_string_view(msg.level);
    const std::string level(level_view.data(), level_view.size());
    const std::string message(msg.payload.begin(), msg.payload.end());
    records_.push_back(target + "|" + level + "|" + message);
    text_ += level + " " + target + " " + message + "\n";
  }
  void flush_() override {}

 private:
  std::vector<std::string> records_;
  std::string text_;
};

// Installs a RecordSink for the scope.
class ScopedRecords {
 public:
  ScopedRecords() : sink_(std::make_shared<RecordSink>()) { logging::add_sink(sink_); }
  ~ScopedRecords() { logging::remove_sink(sink_); }
  RecordSink& operator*() { return *sink_; }
  RecordSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<RecordSink> sink_;
};

}  // namespace mossgrove::testing
