#include "test_runner/runner_plan.h"

#include <algorithm>
#include <cstdint>

namespace tarnwick {
namespace {

// The plan's fields, in order: the number of targets; for each its
// variable, its value for the user, the number of words of the user's
// runner and those words; the plan variable's value for the user; the
// number of arguments to start a binary again with, and those; then "*"
// when the lists were left out, else the number of names to skip, those
// names, the number to ask about and those. A value for the user is "-"
// when unset, "~" when the variable is left as it is, else "=" and the
// value. A word of the user's runner is "=" and the word, or, where the
// word is a piece of the variable's value (the runner came from it), "+",
// the piece's offset, "," and its length: the runner is carried once.

/// The mark that stands for both lists when they were left out.
constexpr std::string_view kAskAll = "*";

void put_field(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out.push_back(':');
  out.append(field);
}

void put_value(std::string& out, const std::optional<std::string>& value) {
  put_field(out, value ? "=" + *value : std::string("-"));
}

/// Where `word` stands in `value` at or after `from`, when it starts at the
/// first byte there that could start it.
std::optional<size_t> piece_at(std::string_view value, size_t from, std::string_view word) {
  if (word.empty() || from >= value.size()) return std::nullopt;
  size_t at = value.find(word.front(), from);
  if (at == std::string_view::npos || value.compare(at, word.size(), word) != 0)
    return std::nullopt;
  return at;
}

/// The user's runner, its words found in order in `value` (when carried)
/// written as pieces of it.
void put_runner(std::string& out, const std::vector<std::string>& words,
                const std::optional<std::string>& value) {
  put_field(out, std::to_string(words.size()));
  size_t from = 0;
  for (const std::string& word : words) {
    std::optional<size_t> at = value ? piece_at(*value, from, word) : std::nullopt;
    if (!at) {
      put_field(out, "=" + word);
      continue;
    }
    put_field(out, "+" + std::to_string(*at) + "," + std::to_string(word.size()));
    from = *at + word.size();
  }
}

void put_target(std::string& out, const RunnerPlan::Target& target) {
  put_field(out, target.variable);
  if (target.named_here)
    put_value(out, target.user_value);
  else
    put_field(out, "~");
  put_runner(out, target.user_runner, target.named_here ? target.user_value : std::nullopt);
}

void put_list(std::string& out, const std::vector<std::string>& list) {
  put_field(out, std::to_string(list.size()));
  for (const std::string& item : list) put_field(out, item);
}

/// Reads the fields `put_field` wrote, front to back.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> field() {
    size_t colon = rest_.find(':');
    std::optional<size_t> length = decimal(rest_.substr(0, colon));
    if (colon == std::string_view::npos || !length || *length > rest_.size() - colon - 1)
      return std::nullopt;
    std::string_view field = rest_.substr(colon + 1, *length);
    rest_.remove_prefix(colon + 1 + *length);
    return field;
  }

  /// A field that holds a count, no larger than the fields that are left
  /// could hold, so that a damaged count cannot make us reserve much.
  std::optional<size_t> count() {
    std::optional<std::string_view> text = field();
    std::optional<size_t> value = text ? decimal(*text) : std::nullopt;
    if (!value || *value > rest_.size() / 2) return std::nullopt;
    return value;
  }

  /// A target's value for the user, or "~" (`named_here` false).
  bool target_value(RunnerPlan::Target& target) {
    std::string_view rest = rest_;
    std::optional<std::string_view> text = field();
    if (text == "~") {
      target.named_here = false;
      return true;
    }
    rest_ = rest;
    return value(target.user_value);
  }

  /// The user's runner, its pieces taken from `value`.
  bool runner(std::vector<std::string>& out, const std::optional<std::string>& value) {
    std::optional<size_t> size = count();
    if (!size) return false;
    out.reserve(*size);
    for (size_t i = 0; i < *size; ++i) {
      std::optional<std::string_view> word = field();
      if (!word || word->empty()) return false;
      if (word->front() == '=') {
        out.emplace_back(word->substr(1));
        continue;
      }
      // "+offset,length" into `value`; a number that does not read is too
      // large for any value.
      size_t comma = word->find(',');
      if (word->front() != '+' || comma == std::string_view::npos || !value) return false;
      const size_t at = decimal(word->substr(1, comma - 1)).value_or(SIZE_MAX);
      const size_t length = decimal(word->substr(comma + 1)).value_or(SIZE_MAX);
      if (at > value->size() || length > value->size() - at) return false;
      out.push_back(value->substr(at, length));
    }
    return true;
  }

  bool value(std::optional<std::string>& out) {
    std::optional<std::string_view> text = field();
    if (!text || text->empty() || (text->front() != '-' && text->front() != '=')) return false;
    if (text->front() == '=')
      out = std::string(text->substr(1));
    else if (text->size() != 1)
      return false;
    return true;
  }

  bool list(std::vector<std::string>& out) {
    std::optional<size_t> size = count();
    if (!size) return false;
    out.reserve(*size);
    for (size_t i = 0; i < *size; ++i) {
      std::optional<std::string_view> item = field();
      if (!item) return false;
      out.emplace_back(*item);
    }
    return true;
  }

  bool at_end() const { return rest_.empty(); }
  bool next_is(std::string_view field) const {
    std::string marked = std::to_string(field.size()) + ":" + std::string(field);
    return rest_ == marked;
  }

 private:
  static std::optional<size_t> decimal(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    size_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<size_t>(c - '0');
    }
    return value;
  }

  std::string_view rest_;
};

bool lists(const std::vector<std::string>& names, std::string_view path) {
  std::string_view name = file_name_of(path);
  return !name.empty() && std::find(names.begin(), names.end(), name) != names.end();
}

/// Every field before the lists.
std::string plan_head(const RunnerPlan& plan) {
  std::string text;
  put_field(text, std::to_string(plan.targets.size()));
  for (const RunnerPlan::Target& target : plan.targets) put_target(text, target);
  put_value(text, plan.user_value);
  put_list(text, plan.again_with);
  return text;
}

/// The plan's head, then its lists, or the mark that stands for them.
std::string with_lists(std::string text, const RunnerPlan& plan, bool ask_all) {
  if (ask_all) {
    put_field(text, kAskAll);
  } else {
    put_list(text, plan.skip);
    put_list(text, plan.ask);
  }
  return text;
}

}  // namespace

bool RunnerPlan::skips(std::string_view path) const { return lists(skip, path); }

bool RunnerPlan::asks(std::string_view path) const { return ask_all || lists(ask, path); }

std::optional<std::string> encode_runner_plan(const RunnerPlan& plan) {
  std::string head = plan_head(plan);
  if (!plan.ask_all) {
    std::string whole = with_lists(head, plan, false);
    if (whole.size() <= kMaxPlanValue) return whole;
  }
  std::string asking = with_lists(std::move(head), plan, true);
  if (asking.size() > kMaxPlanValue) return std::nullopt;
  return asking;
}

std::string encode_whole_runner_plan(const RunnerPlan& plan) {
  return with_lists(plan_head(plan), plan, plan.ask_all);
}

std::optional<RunnerPlan> decode_runner_plan(std::string_view text) {
  RunnerPlan plan;
  FieldReader reader(text);
  std::optional<size_t> targets = reader.count();
  if (!targets) return std::nullopt;
  plan.targets.resize(*targets);
  for (RunnerPlan::Target& target : plan.targets) {
    std::optional<std::string_view> variable = reader.field();
    if (!variable || variable->empty()) return std::nullopt;
    target.variable = std::string(*variable);
    if (!reader.target_value(target) || !reader.runner(target.user_runner, target.user_value))
      return std::nullopt;
  }
  if (!reader.value(plan.user_value) || !reader.list(plan.again_with)) return std::nullopt;
  if (reader.next_is(kAskAll)) {
    plan.ask_all = true;
    return plan;
  }
  if (!reader.list(plan.skip) || !reader.list(plan.ask) || !reader.at_end()) return std::nullopt;
  return plan;
}

}  // namespace tarnwick
