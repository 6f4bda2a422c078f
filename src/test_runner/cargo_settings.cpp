#include "test_runner/cargo_settings.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/path_text.h"
#include "base/quoted.h"
#include "base/text_lines.h"

namespace tarnwick {
namespace {

std::string key_text(const ConfigKey& key) { return fmt::format("{}", fmt::join(key, ".")); }

/// The end of the TOML string that starts at `at` (one of the four quote
/// forms cargo prints), just past its closing quotes; none when it has none.
/// Only where it ends is read, never what it holds.
std::optional<size_t> string_end(std::string_view text, size_t at) {
  const char quote = text[at];
  const bool escapes = quote == '"';
  if (text.substr(at, 3) == std::string(3, quote)) {
    // A multi-line string may end in up to two quotes of its content.
    for (size_t i = at + 3; i < text.size();) {
      if (escapes && text[i] == '\\') {
        i += 2;
      } else if (text[i] == quote) {
        size_t run = text.find_first_not_of(quote, i);
        if (run == std::string_view::npos) run = text.size();
        if (run - i >= 3) return run;
        i = run;
      } else {
        ++i;
      }
    }
    return std::nullopt;
  }
  for (size_t i = at + 1; i < text.size() && text[i] != '\n'; ++i) {
    if (escapes && text[i] == '\\')
      ++i;
    else if (text[i] == quote)
      return i + 1;
  }
  return std::nullopt;
}

/// cargo's `--show-origin` lines read from the front: `key = value # origin`,
/// or `key = [`, one `value, # origin` line per element, then `]`. A line in
/// no such form (a wrapper around cargo may print its own) is passed over.
class OriginReader {
 public:
  explicit OriginReader(std::string_view text) : text_(text) {}

  /// The next entry's origins under `key`; false at the end of the text.
  bool next(ConfigKey& key, std::vector<std::string>& origins) {
    for (;;) {
      while (at_ < text_.size() && (text_[at_] == '#' || text_[at_] == '\n')) skip_line();
      if (at_ >= text_.size()) return false;
      const size_t line = at_;
      std::optional<ConfigKey> read = read_key();
      if (!read || !take(" = ")) {
        pass_over(line);
        continue;
      }
      key = std::move(*read);
      origins.clear();
      if (!take("[\n")) {
        std::optional<std::string> origin = value_and_origin();
        if (!origin) {
          pass_over(line);
          continue;
        }
        origins.push_back(std::move(*origin));
        return true;
      }
      read_elements(origins);
      return true;
    }
  }

 private:
  bool take(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  void skip_line() {
    size_t end = text_.find('\n', at_);
    at_ = end == std::string_view::npos ? text_.size() : end + 1;
  }

  /// Goes on at the line after the one that starts at `line`.
  void pass_over(size_t line) {
    at_ = line;
    skip_line();
  }

  /// A list's `value, # origin` lines to its `]` line.
  void read_elements(std::vector<std::string>& origins) {
    while (at_ < text_.size()) {
      while (at_ < text_.size() && text_[at_] == ' ') ++at_;
      if (take("]")) break;
      const size_t line = at_;
      std::optional<std::string> origin = value_and_origin();
      if (origin)
        origins.push_back(std::move(*origin));
      else
        pass_over(line);
    }
    skip_line();
  }

  /// Dotted parts, each bare or quoted as TOML quotes keys. A basic string's
  /// escapes are JSON's, so the JSON reader decodes it.
  std::optional<ConfigKey> read_key() {
    ConfigKey key;
    do {
      if (at_ >= text_.size()) return std::nullopt;
      char first = text_[at_];
      if (first == '"' || first == '\'') {
        std::optional<size_t> end = string_end(text_, at_);
        if (!end) return std::nullopt;
        std::string_view quoted = text_.substr(at_, *end - at_);
        if (first == '\'') {
          key.emplace_back(quoted.substr(1, quoted.size() - 2));
        } else {
          json part = json::parse(quoted, nullptr, /*allow_exceptions=*/false);
          // A key whose escapes are not JSON's can match no key asked for.
          key.push_back(part.is_string() ? part.get<std::string>() : std::string(quoted));
        }
        at_ = *end;
      } else {
        // cargo prints an empty part of a key bare too ("env. = ...").
        size_t end = text_.find_first_of(". =\n", at_);
        if (end == std::string_view::npos || (end == at_ && key.empty())) return std::nullopt;
        key.emplace_back(text_.substr(at_, end - at_));
        at_ = end;
      }
    } while (take("."));
    return key;
  }

  /// Skips a value and returns what follows its ` # `, to the line's end.
  std::optional<std::string> value_and_origin() {
    if (at_ < text_.size() && (text_[at_] == '"' || text_[at_] == '\'')) {
      std::optional<size_t> end = string_end(text_, at_);
      if (!end) return std::nullopt;
      at_ = *end;
      take(",");
    } else {
      // Numbers and booleans hold no " # ".
      size_t mark = text_.find(" # ", at_);
      if (mark == std::string_view::npos ||
          text_.substr(at_, mark - at_).find('\n') != std::string_view::npos)
        return std::nullopt;
      at_ = mark;
    }
    if (!take(" # ")) return std::nullopt;
    size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view origin = text_.substr(at_, end - at_);
    // A wrapper around cargo may end its lines with carriage returns.
    while (origin.ends_with('\r')) origin.remove_suffix(1);
    at_ = std::min(end + 1, text_.size());
    return std::string(origin);
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

Result<std::vector<std::string>> read_origins(std::string_view text, const ConfigKey& key) {
  OriginReader reader(text);
  ConfigKey read;
  std::vector<std::string> origins;
  while (reader.next(read, origins))
    if (read == key) return origins;
  return std::vector<std::string>{};
}

std::vector<std::string> words_of(const ConfigWords& words) {
  if (std::holds_alternative<std::string>(words))
    return split_white_space(std::get<std::string>(words));
  return std::get<std::vector<std::string>>(words);
}

bool is_relative_program(std::string_view program) {
  return program.find('/') != std::string_view::npos && !program.starts_with('/');
}

bool is_relative_target_file(std::string_view target) {
  return target.ends_with(".json") && !target.starts_with('/');
}

Result<CargoSettings> CargoSettings::from_values(std::string_view values) {
  // cargo prints the object on one line; a wrapper around cargo may add
  // other lines (its standard error) or carriage returns. Where two lines
  // hold objects, which is cargo's cannot be told.
  CargoSettings settings;
  for (std::string_view line : split_lines(values)) {
    line = trim(line);
    if (!line.starts_with('{')) continue;
    auto values_json = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!values_json.is_object()) continue;
    if (settings.values_)
      return make_error(
          fmt::format("cargo's `config get --format json` printed more than one JSON object: {}",
                      values.substr(0, 200)));
    settings.values_ = std::make_unique<json>(std::move(values_json));
  }
  if (settings.values_) return settings;
  return make_error(fmt::format("cargo's `config get --format json` printed no JSON object: {}",
                                values.substr(0, 200)));
}

bool CargoSettings::names_relative_paths() const {
  for (const std::string& table : tables_setting("target", "runner")) {
    auto runner = words({"target", table, "runner"});
    if (!runner || !*runner) continue;
    std::vector<std::string> program = words_of(**runner);
    if (!program.empty() && is_relative_program(program.front())) return true;
  }
  for (const char* wrapper : {"rustc", "rustc-wrapper", "rustc-workspace-wrapper"}) {
    auto program = words({"build", wrapper});
    if (program && *program && std::holds_alternative<std::string>(**program) &&
        is_relative_program(std::get<std::string>(**program)))
      return true;
  }
  auto targets = words({"build", "target"});
  if (!targets || !*targets) return false;
  // A target's name holds no white space.
  std::vector<std::string> names = words_of(**targets);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return is_relative_target_file(name); });
}

Result<std::optional<ConfigWords>> CargoSettings::words(const ConfigKey& key) const {
  const json* node = values_.get();
  for (const std::string& part : key) {
    if (!node->is_object()) return std::optional<ConfigWords>();
    auto found = node->find(part);
    if (found == node->end()) return std::optional<ConfigWords>();
    node = &*found;
  }
  if (node->is_string()) return std::optional<ConfigWords>(node->get<std::string>());
  std::vector<std::string> words;
  if (node->is_array()) {
    for (const json& element : *node) {
      if (!element.is_string()) break;
      words.push_back(element.get<std::string>());
    }
    if (words.size() == node->size()) return std::optional<ConfigWords>(std::move(words));
  }
  return make_error(fmt::format("cargo configuration: `{}` must be a string or an array of strings",
                                key_text(key)));
}

std::optional<CargoSettings::EnvEntry> CargoSettings::env_entry(const std::string& name) const {
  const json* env = find_member(*values_, "env");
  const json* entry = env && env->is_object() ? find_member(*env, name) : nullptr;
  if (!entry) return std::nullopt;
  EnvEntry found;
  if (entry->is_string()) {
    found.value = entry->get<std::string>();
    return found;
  }
  // cargo refuses any other form itself.
  if (!entry->is_object()) return std::nullopt;
  found.table = true;
  const json* force = find_member(*entry, "force");
  found.forced = force && force->is_boolean() && force->get<bool>();
  const json* value = find_member(*entry, "value");
  if (value && value->is_string()) found.value = value->get<std::string>();
  return found;
}

std::vector<std::string> CargoSettings::tables_setting(std::string_view table,
                                                       std::string_view leaf) const {
  std::vector<std::string> names;
  auto tables = values_->find(table);
  if (tables == values_->end() || !tables->is_object()) return names;
  for (const auto& [name, value] : tables->items()) {
    if (value.is_object() && value.contains(leaf)) names.push_back(name);
  }
  return names;
}

Result<std::string> CargoSettings::origin_of(const ConfigKey& key, size_t index) const {
  auto origins = read_origins(origins_, key);
  if (!origins) return origins.error();
  if (index >= origins->size()) {
    return make_error(
        fmt::format("cargo's `config get --show-origin` names no origin for `{}`", key_text(key)));
  }
  return std::move((*origins)[index]);
}

Result<std::string> CargoSettings::root_of(const ConfigKey& key, size_t index,
                                           const std::string& cwd) const {
  auto origin = origin_of(key, index);
  if (!origin) return origin.error();
  if (!origin->starts_with('/')) return cwd;  // an environment variable or `--config`
  return lexical_parent(lexical_parent(*origin).value_or("/")).value_or("/");
}

}  // namespace tarnwick
