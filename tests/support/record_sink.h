// Collects diagnostic records ("target|level|message") while it is alive.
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
  }
  bool contains(const std::string& record) {
    auto all = records();
    return std::find(all.begin(), all.end(), record) != all.end();
  }
  std::size_t count(const std::string& record) {
    auto all = records();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), record));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back(std::string(msg.logger_name.begin(), msg.logger_name.end()) + "|" +
                       std::string(spdlog::level::to_string_view(msg.level).data(),
                                   spdlog::level::to_string_view(msg.level).size()) +
                       "|" + std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> records_;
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
