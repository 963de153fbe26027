// The one JSON module of the state files: the pretty and compact writers, a strict
// record reader with positioned error texts, and a strict free-form value reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace mossgrove::json_io {

// Two-blank indent, "key": value, no final line break; fails only on invalid UTF-8.
Result<std::string> to_pretty(const nlohmann::json& value);
Result<std::string> to_pretty(const nlohmann::ordered_json& value);
// No line breaks, no blanks.
Result<std::string> to_compact(const nlohmann::json& value);
Result<std::string> to_compact(const nlohmann::ordered_json& value);

struct Node;
struct Source;
class In;

// One declared field of a record: its JSON key, whether it must be present, and how to read it.
struct Field {
  std::string_view key;
  bool required;
  std::function<void(const In&)> read;
};

// A value being read; every accessor throws an internal error that ends the read.
class In {
 public:
  In(const Node& node, const Source& source) : node_(node), source_(source) {}
  bool is_null() const;
  // A JSON string ("expected a string").
  std::string string() const;
  // null, or a JSON string.
  std::optional<std::string> optional_string() const;
  // A non-negative integer up to `max`; `expected` names the type, e.g. "u16".
  std::uint64_t unsigned_int(std::uint64_t max, std::string_view expected) const;
  // A record `name` with `fields` in declared order, from an object or an array.
  void record(std::string_view name, std::span<const Field> fields) const;

 private:
  const Node& node_;
  const Source& source_;
};

// Reads `text` as one JSON value through `read`; errors end in " at line L column C".
Status read_text(std::string_view text, const std::function<void(const In&)>& read);
// Reads an already parsed value through `read`; errors carry no position.
Status read_value(const nlohmann::json& value, const std::function<void(const In&)>& read);
// Parses `text` as one free-form value (no byte-order mark, only whitespace after it).
Result<nlohmann::json> parse_text(std::string_view text);

}  // namespace mossgrove::json_io
