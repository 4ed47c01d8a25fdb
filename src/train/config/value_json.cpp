// JSON text to the neutral value tree, through nlohmann's SAX parser. The SAX
// events carry no positions, so the parser reads the text through an iterator
// that counts lines and columns as characters are consumed.
#include <cmath>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "train/config/value.h"

namespace lumra::train::config_text {
namespace {

// Deepest nesting of arrays and objects accepted.
constexpr std::size_t kMaxDepth = 128;

// Line and column of the characters consumed so far: the column counts the bytes
// consumed on the current line, so a value is placed just after its last
// character. `before` is the place before the last character consumed; the
// lexer reads one character past a number, so numbers are placed there.
struct Tracker {
  Position now{1, 0};
  Position before{1, 0};

  void consume(char c) {
    before = now;
    if (c == '\n') {
      ++now.line;
      now.column = 0;
    } else {
      ++now.column;
    }
  }
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, Tracker* tracker) : p_(p), tracker_(tracker) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    if (tracker_) tracker_->consume(*p_);
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  Tracker* tracker_ = nullptr;
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(Tracker& tracker) : tracker_(tracker) {}

  bool null() override {
    Value v;
    v.kind = Value::Kind::Null;
    return add(std::move(v), tracker_.now);
  }
  bool boolean(bool b) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return add(std::move(v), tracker_.now);
  }
  bool number_integer(number_integer_t n) override {
    Value v;
    v.kind = Value::Kind::Integer;
    v.negative = n < 0;
    // Magnitude of a negative 64-bit value without overflow.
    v.magnitude = n < 0 ? static_cast<U128>(-(n + 1)) + 1 : static_cast<U128>(n);
    return add(std::move(v), tracker_.before);
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v;
    v.kind = Value::Kind::Integer;
    v.magnitude = n;
    return add(std::move(v), tracker_.before);
  }
  bool number_float(number_float_t x, const string_t& /*text*/) override {
    if (!std::isfinite(x)) return stop("number out of range", tracker_.before);
    Value v;
    v.kind = Value::Kind::Float;
    v.number = x;
    return add(std::move(v), tracker_.before);
  }
  bool string(string_t& s) override {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return add(std::move(v), tracker_.now);
  }
  bool binary(binary_t& /*b*/) override { return stop("binary values are not JSON", tracker_.now); }

  bool start_object(std::size_t /*n*/) override { return open(Value::Kind::Table); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    pending_key_pos_ = tracker_.now;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*n*/) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t /*byte*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    if (stopped_) return false;
    if (have_root_ && stack_.empty()) {
      // The whole value was read and something other than white space follows.
      error_ = Problem{"trailing characters", tracker_.now};
      after_root_ = true;
      return false;
    }
    if (ex.id == 406) return stop("number out of range", tracker_.now);
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line
    // 1, column 5: syntax error while ..."; keep what follows the position.
    std::string text = ex.what();
    if (auto colon = text.find(": "); colon != std::string::npos && text.rfind("[json.exception", 0) == 0)
      text = text.substr(colon + 2);
    return stop(std::move(text), tracker_.now);
  }

  JsonDocument finish() {
    JsonDocument doc;
    if (error_) {
      // Everything still open stops short; the error surfaces where the mapper
      // needs the rest.
      for (Value* open : stack_) open->truncated = true;
      doc.syntax_error = std::move(error_);
      doc.error_after_root = after_root_;
    }
    doc.root = std::move(root_);
    if (!have_root_) doc.root.truncated = true;  // nothing usable at all
    return doc;
  }

 private:
  bool add(Value v, Position pos) {
    v.pos = pos;
    v.end = pos;
    if (stack_.empty()) {
      root_ = std::move(v);
      have_root_ = true;
      return true;
    }
    Value& parent = *stack_.back();
    if (parent.kind == Value::Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      parent.members.push_back(Member{std::move(pending_key_), pending_key_pos_, std::move(v)});
    }
    return true;
  }

  bool open(Value::Kind kind) {
    if (stack_.size() >= kMaxDepth) return stop("recursion limit exceeded", tracker_.now);
    Value v;
    v.kind = kind;
    add(std::move(v), tracker_.now);
    Value* slot;
    if (stack_.empty()) {
      slot = &root_;
    } else {
      Value& parent = *stack_.back();
      slot = parent.kind == Value::Kind::Array ? &parent.items.back() : &parent.members.back().value;
    }
    // Containers are only appended to while open, and a child is the last
    // element of its parent, so these pointers stay valid until closed.
    stack_.push_back(slot);
    return true;
  }

  bool close() {
    stack_.back()->end = tracker_.now;
    stack_.pop_back();
    return true;
  }

  bool stop(std::string message, Position pos) {
    error_ = Problem{std::move(message), pos};
    stopped_ = true;
    return false;
  }

  Tracker& tracker_;
  Value root_;
  bool have_root_ = false;
  std::vector<Value*> stack_;
  std::string pending_key_;
  Position pending_key_pos_;
  std::optional<Problem> error_;
  bool after_root_ = false;
  bool stopped_ = false;
};

}  // namespace

JsonDocument parse_json(std::string_view text) {
  Tracker tracker;
  TreeBuilder builder(tracker);
  CountingIterator first(text.data(), &tracker);
  CountingIterator last(text.data() + text.size(), nullptr);
  nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                            /*ignore_comments=*/false);
  return builder.finish();
}

}  // namespace lumra::train::config_text
