/*
 * Implements the JSON line reader and its nodes over two back ends: lines up to 1 MiB go to one
 * reused simdjson DOM parser, longer ones to `JsonViewReader`. A `JsonNode` holds either a pointer
 * to a `JsonView` or a simdjson element kept as raw bytes, and each accessor branches on which is
 * set. `JsonItems` likewise holds an index into a view's items or simdjson iterators kept as
 * bytes. All of these point into the reader's state, so they are valid only until its next read.
 */
#include "base/json_line.h"

#include <simdjson.h>

#include <cstring>
#include <type_traits>

#include "base/text_lines.h"

namespace tarnwick {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

/// Deeper nesting is refused, as cargo's own JSON readers do.
constexpr size_t kMaxDepth = 127;

/// Longer lines are read in place: simdjson would copy them twice over.
constexpr size_t kLongLine = size_t{1} << 20;

// The handles keep simdjson's small values as bytes, so that its header
// stays out of every other source.
template <typename T>
void put(unsigned char (&bytes)[16], const T& value) {
  // The assertion guarantees that a value fits the 16 bytes and survives a `memcpy` round trip.
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof bytes);
  std::memcpy(bytes, static_cast<const void*>(&value), sizeof value);
}

template <typename T>
T taken(const unsigned char (&bytes)[16]) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof bytes);
  // `T` must also be default-constructible, since the bytes are copied into a fresh value.
  T value;
  std::memcpy(static_cast<void*>(&value), bytes, sizeof value);
  return value;
}

element element_of(const unsigned char (&bytes)[16]) { return taken<element>(bytes); }

}  // namespace

struct JsonLineReader::Parser {
  simdjson::dom::parser dom;
  // The parser's buffers are allocated on the first short line, not at construction.
  bool ready = false;
};

JsonLineReader::JsonLineReader() : parser_(std::make_unique<Parser>()) {}

JsonLineReader::~JsonLineReader() = default;
JsonLineReader::JsonLineReader(JsonLineReader&&) noexcept = default;
JsonLineReader& JsonLineReader::operator=(JsonLineReader&&) noexcept = default;

std::optional<JsonNode> JsonLineReader::read(std::string_view line, size_t readable_after) {
  JsonNode node;
  // Example: a line of 1 MiB plus one byte goes to the view reader, and `element_` stays zeroed.
  if (line.size() > kLongLine) {
    node.view_ = views_.read(line, static_cast<int>(kMaxDepth));
    if (!node.view_) return std::nullopt;
    return node;
  }
  Parser& parser = *parser_;
  if (!parser.ready) {
    // The capacity grows with the lines; the depth limit stays.
    if (parser.dom.allocate(size_t{1} << 16, kMaxDepth) != simdjson::SUCCESS) return std::nullopt;
    parser.ready = true;
  }
  element root;
  // simdjson reads up to its padding past the end, whatever lies there.
  bool copy = readable_after < simdjson::SIMDJSON_PADDING;
  if (parser.dom.parse(line.data(), line.size(), copy).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  // The element refers into the parser's storage, which the next `parse` reuses.
  put(node.element_, root);
  return node;
}

bool JsonNode::is_object() const {
  // Each query on a simdjson node first rebuilds the element from its bytes.
  return view_ ? view_->is_object() : element_of(element_).type() == element_type::OBJECT;
}

bool JsonNode::is_array() const {
  return view_ ? view_->is_array() : element_of(element_).type() == element_type::ARRAY;
}

bool JsonNode::is_string() const {
  return view_ ? view_->is_string() : element_of(element_).type() == element_type::STRING;
}

std::optional<JsonNode> JsonNode::find(std::string_view key) const {
  JsonNode found;
  if (view_) {
    found.view_ = view_->find(key);
    if (!found.view_) return std::nullopt;
    return found;
  }
  simdjson::dom::object object;
  if (element_of(element_).get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  // The loop does not stop at a match, so the last of duplicate keys is the one kept.
  bool any = false;
  for (simdjson::dom::key_value_pair member : object) {
    if (member.key != key) continue;
    put(found.element_, member.value);
    any = true;
  }
  if (!any) return std::nullopt;
  return found;
}

std::string_view JsonNode::string_value(std::string& scratch) const {
  if (view_) {
    // A string with no escapes is returned as its raw bytes in the line, without a copy.
    if (!view_->escaped) return view_->raw;
    scratch = view_->string_value();
    return scratch;
  }
  std::string_view value;
  // A non-string gives an empty view, which cannot be told apart from an empty string.
  if (element_of(element_).get_string().get(value) != simdjson::SUCCESS) return {};
  return value;
}

bool JsonNode::string_holds(std::string_view needle) const {
  if (view_) return view_->string_holds(needle);
  std::string scratch;
  // Escapes are resolved into `scratch` before the search, so the needle matches the decoded
  // value.
  return has_substring_rare_last(string_value(scratch), needle);
}

std::optional<uint64_t> JsonNode::unsigned_value() const {
  if (view_) return view_->unsigned_value();
  uint64_t value = 0;
  // A negative number, a fraction or a non-number fails `get_uint64` and gives nothing.
  if (element_of(element_).get_uint64().get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

JsonItems JsonNode::items() const {
  JsonItems items;
  if (view_) {
    // A view scalar leaves the source as `None`, so `next` gives nothing.
    if (view_->is_array() || view_->is_object()) {
      items.source_ = JsonItems::Source::View;
      items.view_ = view_;
    }
    return items;
  }
  element e = element_of(element_);
  simdjson::dom::array array;
  simdjson::dom::object object;
  if (e.get_array().get(array) == simdjson::SUCCESS) {
    items.source_ = JsonItems::Source::Array;
    // Both iterators are stored as bytes and point into the parser's storage.
    put(items.at_, array.begin());
    put(items.end_, array.end());
  } else if (e.get_object().get(object) == simdjson::SUCCESS) {
    items.source_ = JsonItems::Source::Object;
    put(items.at_, object.begin());
    put(items.end_, object.end());
  }
  return items;
}

bool JsonItems::next(JsonNode& out) {
  std::string_view key;
  return next(out, key);
}

bool JsonItems::next(JsonNode& out, std::string_view& key) {
  // Both outputs are reset first, so a false return leaves them empty.
  out = JsonNode();
  key = {};
  switch (source_) {
    case Source::None:
      return false;
    case Source::View:
      // The view's items are walked by index until it reaches their count.
      if (index_ == view_->items.size()) return false;
      out.view_ = &view_->items[index_++];
      key = out.view_->key;
      return true;
    case Source::Array: {
      auto at = taken<simdjson::dom::array::iterator>(at_);
      if (at == taken<simdjson::dom::array::iterator>(end_)) return false;
      put(out.element_, *at);
      // The advanced iterator is stored back, since only its bytes persist between calls.
      put(at_, ++at);
      return true;
    }
    case Source::Object: {
      auto at = taken<simdjson::dom::object::iterator>(at_);
      if (at == taken<simdjson::dom::object::iterator>(end_)) return false;
      simdjson::dom::key_value_pair member = *at;
      put(out.element_, member.value);
      key = member.key;
      put(at_, ++at);
      return true;
    }
  }
  // Reached only by a source value outside the enum.
  return false;
}

bool JsonNode::empty() const {
  if (view_) return view_->items.empty();
  element e = element_of(element_);
  simdjson::dom::array array;
  simdjson::dom::object object;
  if (e.get_array().get(array) == simdjson::SUCCESS) return array.begin() == array.end();
  if (e.get_object().get(object) == simdjson::SUCCESS) return object.begin() == object.end();
  // A value that is neither array nor object counts as empty.
  return true;
}

}  // namespace tarnwick
