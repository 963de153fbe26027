// The JSON writers and the strict readers of the state files.
#include "json_io.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace mossgrove::json_io {

// ---------------------------------------------------------------- writing

namespace {

// Serializes with the strict error handler, so a string that is not valid UTF-8 throws instead of
// being replaced; the exception's text becomes the failure. Non-ASCII characters are written
// as-is, not escaped.
template <class J>
Result<std::string> dump(const J& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// Indent 2 gives the multi-line form; -1 makes nlohmann write everything on one line with no added
// spaces.
Result<std::string> to_pretty(const nlohmann::json& v) { return dump(v, 2); }
Result<std::string> to_pretty(const nlohmann::ordered_json& v) { return dump(v, 2); }
Result<std::string> to_compact(const nlohmann::json& v) { return dump(v, -1); }
Result<std::string> to_compact(const nlohmann::ordered_json& v) { return dump(v, -1); }

// ---------------------------------------------------------------- the positioned tree

struct Member;

// One parsed value together with the byte range it covers; only the field that matches `kind`
// carries meaning. `Missing` stands in for the value of a key whose text broke off before any
// value began.
struct Node {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object, Missing };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t uinteger = 0;
  double number = 0;
  std::string text;
  std::vector<Member> members;  // objects, in document order, duplicates kept
  std::vector<Node> items;      // arrays
  size_t begin = 0;             // first byte of the value in the source text
  size_t end = 0;               // one past its last byte
  bool complete = true;         // false when the text broke off inside it
};

// `key_end` lets a duplicate-field error point just after the key, at its colon.
struct Member {
  std::string key;
  size_t key_end = 0;  // one past the key's closing quote
  Node value;
};

// Where reading failed, as the byte index that the position is computed from.
struct ReadError {
  std::string message;
  // Empty when the value was not read from text, so no position can be given.
  std::optional<size_t> at;
};

// Built unpositioned by read_value, and then errors carry no "at line ... column ..." suffix.
struct Source {
  std::string_view text;
  bool positioned = false;
  std::optional<ReadError> syntax;  // the first syntax fault of the text, if any
};

namespace {

// Caps the nesting of containers: `open` refuses to push a frame once this many are open, and
// `from_value` stops copying below this depth.
constexpr size_t kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_ws(std::string_view t, size_t i) {
  while (i < t.size() && is_ws(t[i])) ++i;
  return i;
}

// "line L column C" of the position just past byte index `at` (clamped to the text).
std::string position_text(std::string_view t, size_t at) {
  const size_t i = std::min(t.size(), at + 1);
  size_t line = 1, start = 0;
  for (size_t k = 0; k < i; ++k)
    if (t[k] == '\n') {
      ++line;
      start = k + 1;
    }
  return "line " + std::to_string(line) + " column " + std::to_string(i - start);
}

// Shared by every copy of the iterator and by the builder; `last` stays -1 until the first byte is
// read.
struct Tracker {
  const char* base = nullptr;
  std::ptrdiff_t last = -1;  // index of the last byte the lexer read
};

// Walks the text like a plain pointer and notes every byte the lexer reads.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, Tracker* t) : p_(p), t_(t) {}
  // Only dereferencing records a position, so `last` is the furthest byte the lexer has actually
  // looked at, not merely stepped over.
  reference operator*() const {
    t_->last = p_ - t_->base;
    return *p_;
  }
  TrackingIterator& operator++() {
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto old = *this;
    ++p_;
    return old;
  }
  // Copies are equal when they point at the same byte, whichever tracker they carry.
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  Tracker* t_ = nullptr;
};

// The SAX handler nlohmann calls for each token. Open containers sit on a frame stack, and each
// finished value is attached to the top frame or becomes the root. Positions come from two
// sources: the tracker's last-read byte, and `cursor_`, which marks the end of the previous token.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, Tracker& tracker) : text_(text), tr_(tracker) {}

  // For literals and strings, the callback fires once the last byte of the token has been read
  // (the final letter or the closing quote), so the value ends at last()+1.
  bool null() { return scalar(Node::Kind::Null, [](Node&) {}); }
  bool boolean(bool v) { return scalar(Node::Kind::Bool, [&](Node& n) { n.boolean = v; }); }
  bool number_integer(std::int64_t v) { return number(Node::Kind::Int, [&](Node& n) { n.integer = v; }); }
  bool number_unsigned(std::uint64_t v) {
    return number(Node::Kind::UInt, [&](Node& n) { n.uinteger = v; });
  }
  bool number_float(double v, const std::string&) {
    return number(Node::Kind::Float, [&](Node& n) { n.number = v; });
  }
  bool string(std::string& v) { return scalar(Node::Kind::String, [&](Node& n) { n.text = std::move(v); }); }
  // Returning false stops the parse; JSON text never produces binary values.
  bool binary(nlohmann::json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // When a key arrives, the lexer has just read the key's closing quote. Moving the cursor there
  // lets value_begin skip the colon that follows.
  bool key(std::string& k) {
    auto& f = stack_.back();
    f.key = std::move(k);
    f.key_end = last() + 1;
    f.has_key = true;
    cursor_ = f.key_end;
    return true;
  }

  // `byte` counts the characters read, so byte-1 is the offending byte. Example: in "[1,]" the
  // fault arrives with byte 4, giving at=3, the ']'. Returning false ends the parse.
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& ex) {
    const size_t at = std::min(text_.size(), byte > 0 ? byte - 1 : 0);
    syntax_ = classify(at, ex);
    return false;
  }

  // After the parse: the tree (incomplete containers closed off) and the first syntax fault.
  std::optional<Node> finish(std::optional<ReadError>& syntax) {
    // After a fault, the frames still open are closed from the innermost outward. Each is marked
    // incomplete, runs to the end of the text, and is attached to its parent, so the root still
    // holds everything read before the fault. A key left waiting receives a Missing value.
    if (syntax_) {
      while (!stack_.empty()) {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.node.kind == Node::Kind::Object && f.has_key) {
          Node missing;
          missing.kind = Node::Kind::Missing;
          missing.complete = false;
          missing.begin = missing.end = text_.size();
          f.node.members.push_back({std::move(f.key), f.key_end, std::move(missing)});
        }
        f.node.complete = false;
        f.node.end = text_.size();
        attach(std::move(f.node));
      }
    }
    syntax = std::move(syntax_);
    return std::move(root_);
  }

  void set_error(ReadError e) { syntax_ = std::move(e); }

 private:
  struct Frame {
    Node node;
    std::string key;
    size_t key_end = 0;
    bool has_key = false;
  };

  // Clamps the initial -1 to 0 so positions are never negative.
  size_t last() const { return tr_.last < 0 ? 0 : static_cast<size_t>(tr_.last); }

  // The cursor sits just past the previous token. Skipping whitespace, commas and colons lands on
  // the first byte of the new value. Example: in "[1, true]", after the 1 the cursor is at 2 and
  // the skip moves it to 4.
  size_t value_begin() const {
    size_t i = cursor_;
    while (i < text_.size() && (is_ws(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
    return i;
  }

  template <class Fill>
  bool scalar(Node::Kind kind, Fill fill) {
    Node n;
    n.kind = kind;
    fill(n);
    n.begin = value_begin();
    n.end = last() + 1;
    cursor_ = n.end;
    attach(std::move(n));
    return true;
  }

  // The lexer has read one byte past a number unless the text ended right after it.
  template <class Fill>
  bool number(Node::Kind kind, Fill fill) {
    Node n;
    n.kind = kind;
    fill(n);
    n.begin = value_begin();
    const size_t l = last();
    // If the byte last read is a digit, the text ended on the number itself. Otherwise that byte
    // is the one after the number. Example: in "[12]", l=3 is the ']', so end=3; for "12" alone,
    // l=1 is a digit, so end=2.
    n.end = (l < text_.size() && text_[l] >= '0' && text_[l] <= '9') ? l + 1 : l;
    cursor_ = n.end;
    attach(std::move(n));
    return true;
  }

  // At the depth limit, the fault is recorded at the bracket and false stops the parse.
  bool open(Node::Kind kind) {
    if (stack_.size() >= kMaxDepth) {
      syntax_ = ReadError{"recursion limit exceeded", last()};
      return false;
    }
    Frame f;
    f.node.kind = kind;
    // The opening bracket was the last byte read.
    f.node.begin = last();
    cursor_ = last() + 1;
    stack_.push_back(std::move(f));
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // The closing bracket was the last byte read.
    f.node.end = last() + 1;
    cursor_ = f.node.end;
    attach(std::move(f.node));
    return true;
  }

  // Object members pair the value with the key held in the frame; duplicate keys are kept as
  // separate members.
  void attach(Node&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    auto& f = stack_.back();
    if (f.node.kind == Node::Kind::Array) {
      f.node.items.push_back(std::move(n));
    } else {
      f.node.members.push_back({std::move(f.key), f.key_end, std::move(n)});
      f.has_key = false;
    }
  }

  // Turns nlohmann's exception into a message and a byte. When a complete root exists and no
  // container is open, whatever follows is trailing characters, reported at its first non-space
  // byte. At end of text, "[1," ends on a comma and so gives "EOF while parsing a value", while
  // "[1" gives "EOF while parsing a list". A ']' or '}' right after a comma is a trailing comma.
  ReadError classify(size_t at, const nlohmann::detail::exception& ex) {
    if (stack_.empty() && root_) return {"trailing characters", skip_ws(text_, root_->end)};
    std::string what = ex.what();
    if (at >= text_.size()) {
      if (what.find("missing closing quote") != std::string::npos)
        return {"EOF while parsing a string", text_.size()};
      size_t k = text_.size();
      while (k > 0 && is_ws(text_[k - 1])) --k;
      if (stack_.empty() || (k > 0 && (text_[k - 1] == ',' || text_[k - 1] == ':')))
        return {"EOF while parsing a value", text_.size()};
      return {stack_.back().node.kind == Node::Kind::Object ? "EOF while parsing an object"
                                                            : "EOF while parsing a list",
              text_.size()};
    }
    if (text_[at] == ']' || text_[at] == '}') {
      size_t k = at;
      while (k > 0 && is_ws(text_[k - 1])) --k;
      if (k > 0 && text_[k - 1] == ',') return {"trailing comma", at};
    }
    // nlohmann's own wording, without its id and its own position prefix.
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
    if (what.rfind("parse error", 0) == 0)
      if (auto p = what.find(": "); p != std::string::npos) what.erase(0, p + 2);
    // The lexer's "last read" echo could carry part of a secret string.
    if (auto p = what.find("; last read"); p != std::string::npos) what.erase(p);
    return {what, at};
  }

  std::string_view text_;
  Tracker& tr_;
  std::vector<Frame> stack_;
  std::optional<Node> root_;
  std::optional<ReadError> syntax_;
  // The byte just past the last token seen; value_begin starts scanning from here.
  size_t cursor_ = 0;
};

struct Parsed {
  std::optional<Node> root;
  Source source;
};

// Parses with strict checking, so anything after the top-level value counts as a fault rather than
// being ignored.
Parsed parse_tree(std::string_view text) {
  Parsed out;
  out.source.text = text;
  out.source.positioned = true;
  // The lexer would skip a byte-order mark; the state files must not have one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    // A byte-order mark is rejected at the first byte.
    out.source.syntax = ReadError{"expected value", 0};
    return out;
  }
  Tracker tracker{text.data(), -1};
  TreeBuilder builder(text, tracker);
  TrackingIterator first(text.data(), &tracker), last(text.data() + text.size(), &tracker);
  try {
    // Faults normally come through parse_error and leave no exception behind; anything that is
    // thrown anyway is recorded at the end of the text.
    nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& e) {
    builder.set_error(ReadError{e.what(), text.size()});
  }
  out.root = builder.finish(out.source.syntax);
  // Guarantees that a result without a root always carries a fault, which parse_text depends on
  // before dereferencing the root.
  if (!out.root && !out.source.syntax) out.source.syntax = ReadError{"EOF while parsing a value", text.size()};
  return out;
}

// Below kMaxDepth only the kind of a container is kept: records never reach that deep,
// and a hostile argument must not exhaust the stack.
Node from_value(const nlohmann::json& v, size_t depth = 0) {
  // Values built this way have no text, so begin, end and key_end all stay 0.
  Node n;
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: case T::discarded: n.kind = Node::Kind::Null; break;
    case T::boolean: n.kind = Node::Kind::Bool; n.boolean = v.get<bool>(); break;
    case T::number_integer: n.kind = Node::Kind::Int; n.integer = v.get<std::int64_t>(); break;
    case T::number_unsigned: n.kind = Node::Kind::UInt; n.uinteger = v.get<std::uint64_t>(); break;
    case T::number_float: n.kind = Node::Kind::Float; n.number = v.get<double>(); break;
    case T::string: n.kind = Node::Kind::String; n.text = v.get<std::string>(); break;
    case T::array:
      n.kind = Node::Kind::Array;
      if (depth < kMaxDepth)
        for (const auto& e : v) n.items.push_back(from_value(e, depth + 1));
      break;
    case T::object:
      n.kind = Node::Kind::Object;
      if (depth < kMaxDepth)
        for (const auto& [k, e] : v.items()) n.members.push_back({k, 0, from_value(e, depth + 1)});
      break;
    // Binary data becomes an Array kind with no items.
    case T::binary: n.kind = Node::Kind::Array; break;
  }
  return n;
}

// Both Null and Missing come back as JSON null.
nlohmann::json to_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Bool: return n.boolean;
    case Node::Kind::Int: return n.integer;
    case Node::Kind::UInt: return n.uinteger;
    case Node::Kind::Float: return n.number;
    case Node::Kind::String: return n.text;
    case Node::Kind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& e : n.items) a.push_back(to_value(e));
      return a;
    }
    case Node::Kind::Object: {
      auto o = nlohmann::json::object();
      for (const auto& m : n.members) o[m.key] = to_value(m.value);  // a later duplicate wins
      return o;
    }
    case Node::Kind::Null:
    case Node::Kind::Missing: break;
  }
  return nullptr;
}

std::string float_text(double d) {
  std::string s = nlohmann::json(d).dump();
  // Appends ".0" whenever the dumped text has neither a point nor an exponent, so an output of "3"
  // would become "3.0" and still read as floating point.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// The found value, as the error texts describe it.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return std::string("boolean `") + (n.boolean ? "true" : "false") + "`";
    case Node::Kind::Int: return "integer `" + std::to_string(n.integer) + "`";
    case Node::Kind::UInt: return "integer `" + std::to_string(n.uinteger) + "`";
    case Node::Kind::Float: return "floating point `" + float_text(n.number) + "`";
    // The content is left out: a misplaced key or token must not reach a record.
    case Node::Kind::String: return "string";
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
    case Node::Kind::Missing: break;
  }
  return "nothing";
}

// Throws the recorded fault, or a generic end-of-text error when none was recorded.
[[noreturn]] void throw_syntax(const Source& s) {
  throw s.syntax ? *s.syntax : ReadError{"EOF while parsing a value", s.text.size()};
}

// Scalars are reported after they were read, containers where they start.
size_t fault_at(const Node& n) {
  return (n.kind == Node::Kind::Array || n.kind == Node::Kind::Object) ? n.begin : n.end;
}

// Example message: "invalid type: integer `5`, expected a string".
[[noreturn]] void invalid_type(const Node& n, std::string_view expected) {
  throw ReadError{"invalid type: " + describe(n) + ", expected " + std::string(expected), fault_at(n)};
}

// A Missing value means the text broke off, so the syntax fault is reported instead of a type
// error.
void require_present(const Node& n, const Source& s) {
  if (n.kind == Node::Kind::Missing) throw_syntax(s);
}

// Skipped values must still be well-formed text.
void check_complete(const Node& n, const Source& s) {
  if (!n.complete) throw_syntax(s);
}

Status run(const std::optional<Node>& root, const Source& source,
           const std::function<void(const In&)>& read) {
  try {
    if (!root) throw_syntax(source);
    read(In(*root, source));
    if (source.syntax) throw *source.syntax;  // e.g. trailing characters after a good value
    return {};
  } catch (const ReadError& e) {
    if (source.positioned && e.at) return fail(e.message + " at " + position_text(source.text, *e.at));
    return fail(e.message);
  }
}

}  // namespace

// ---------------------------------------------------------------- In

bool In::is_null() const { return node_.kind == Node::Kind::Null; }

std::string In::string() const {
  require_present(node_, source_);
  if (node_.kind != Node::Kind::String) invalid_type(node_, "a string");
  return node_.text;
}

// Only an actual null gives nullopt; a Missing value is not null, so string() reports the syntax
// fault.
std::optional<std::string> In::optional_string() const {
  if (is_null()) return std::nullopt;
  return string();
}

// Accepts unsigned integers and non-negative signed ones up to `max`; floats such as 3.0 fail the
// type check. Example: with max 255, the value 300 gives "invalid value: integer `300`, expected
// ..." at the byte after the number.
std::uint64_t In::unsigned_int(std::uint64_t max, std::string_view expected) const {
  require_present(node_, source_);
  const std::string exp(expected);
  if (node_.kind == Node::Kind::UInt) {
    if (node_.uinteger > max)
      throw ReadError{"invalid value: " + describe(node_) + ", expected " + exp, node_.end};
    return node_.uinteger;
  }
  if (node_.kind == Node::Kind::Int) {
    if (node_.integer < 0)
      throw ReadError{"invalid value: " + describe(node_) + ", expected " + exp, node_.end};
    if (static_cast<std::uint64_t>(node_.integer) > max)
      throw ReadError{"invalid value: " + describe(node_) + ", expected " + exp, node_.end};
    return static_cast<std::uint64_t>(node_.integer);
  }
  invalid_type(node_, exp);
}

// In the object form, members are matched to fields by key in document order. Unknown keys are
// skipped but must be complete text, a repeated known key is rejected, and missing required fields
// are reported at the object's end. In the array form, fields are read by position.
void In::record(std::string_view name, std::span<const Field> fields) const {
  require_present(node_, source_);
  const std::string struct_name = "struct " + std::string(name);
  if (node_.kind == Node::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& m : node_.members) {
      auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == m.key; });
      if (it == fields.end()) {
        check_complete(m.value, source_);
        continue;
      }
      const auto i = static_cast<size_t>(it - fields.begin());
      if (seen[i])
        throw ReadError{"duplicate field `" + m.key + "`", skip_ws(source_.text, m.key_end)};
      seen[i] = true;
      require_present(m.value, source_);
      it->read(In(m.value, source_));
    }
    // Checked only after the members are read, so a field error found earlier takes precedence
    // over the break in the text.
    if (!node_.complete) throw_syntax(source_);
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i])
        throw ReadError{"missing field `" + std::string(fields[i].key) + "`", node_.end};
    return;
  }
  if (node_.kind == Node::Kind::Array) {
    const size_t n = fields.size();
    const std::string with = struct_name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    for (size_t i = 0; i < n; ++i) {
      // A short array that broke off reports its syntax fault. Otherwise, with 3 fields and
      // "[a,b]", the message is "invalid length 2, expected struct X with 3 elements".
      if (i >= node_.items.size()) {
        if (!node_.complete) throw_syntax(source_);
        throw ReadError{"invalid length " + std::to_string(i) + ", expected " + with, node_.end};
      }
      fields[i].read(In(node_.items[i], source_));
    }
    // With text, the first extra item is reported where it begins; without text, only the count
    // can be given.
    if (node_.items.size() > n) {
      if (!source_.positioned)
        throw ReadError{"invalid length " + std::to_string(node_.items.size()) +
                            ", expected fewer elements in array",
                        std::nullopt};
      throw ReadError{"trailing characters", node_.items[n].begin};
    }
    if (!node_.complete) {
      // The text broke off after the last field: say what a reader of records sees there.
      const auto& t = source_.text;
      // Starts after the last field's value, or just past the '[' when no fields exist. Example:
      // for "[1,2," with two fields, the comma is followed by the end of text, giving "EOF while
      // parsing a list"; for "[1,2,]", the result is "trailing comma".
      size_t k = skip_ws(t, n > 0 ? node_.items[n - 1].end : node_.begin + 1);
      if (k < t.size() && t[k] == ',') {
        k = skip_ws(t, k + 1);
        if (k >= t.size()) throw ReadError{"EOF while parsing a list", t.size()};
        throw ReadError{t[k] == ']' ? "trailing comma" : "trailing characters", k};
      }
      throw_syntax(source_);
    }
    return;
  }
  invalid_type(node_, struct_name);
}

// ---------------------------------------------------------------- entry points

Status read_text(std::string_view text, const std::function<void(const In&)>& read) {
  Parsed p = parse_tree(text);
  return run(p.root, p.source, read);
}

// Errors from a value read this way never carry a position.
Status read_value(const nlohmann::json& value, const std::function<void(const In&)>& read) {
  Source source;
  source.positioned = false;
  std::optional<Node> root = from_value(value);
  return run(root, source, read);
}

// Any recorded fault fails the parse, even when a partial root was built. Duplicate object keys
// keep the later value.
Result<nlohmann::json> parse_text(std::string_view text) {
  Parsed p = parse_tree(text);
  if (p.source.syntax) {
    const auto& e = *p.source.syntax;
    return fail(e.message + (e.at ? " at " + position_text(text, *e.at) : std::string()));
  }
  return to_value(*p.root);
}

}  // namespace mossgrove::json_io
