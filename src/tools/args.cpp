/*
 * Reads a tool call's JSON arguments into typed values. Absent and null members count as not
 * given, seconds must be non-negative integers, and 0 seconds means no limit.
 * `parse_phase_timeouts` combines `timeout_secs`, `test_timeout_secs` and the server's default
 * into an overall budget and an execution budget. `read_selection_args` collects the cargo
 * selection values, leaving a member empty when its value has the wrong type.
 */
#include "tools/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include "base/quoted.h"
#include "base/settings.h"
#include "exec/output_file.h"

namespace tarnwick {
namespace {

// 0 seconds becomes no timeout rather than a zero-length one.
OptionalTimeout secs_or_none(uint64_t secs) {
  if (secs == 0) return std::nullopt;
  return Duration::from_secs(secs);
}

}  // namespace

const json* given_arg(const json& arguments, std::string_view key) {
  const json* value = find_member(arguments, key);
  // A JSON null counts the same as a missing key.
  return value && !value->is_null() ? value : nullptr;
}

Result<std::string> read_test_filter_pattern(const json& filter) {
  // The error quotes the given value as JSON text.
  if (!filter.is_object())
    return make_error(fmt::format("test_filter must be an object with a `pattern` field, got {}",
                                  to_json_text(filter)));
  const json* pattern = find_member(filter, "pattern");
  if (!pattern || !pattern->is_string()) return make_error("test_filter.pattern must be a string");
  if (pattern->get_ref<const std::string&>().empty())
    return make_error("test_filter.pattern must not be empty");
  return pattern->get<std::string>();
}

Result<GivenSecs> read_secs_arg(const json& arguments, std::string_view key) {
  const json* value = given_arg(arguments, key);
  if (!value) return GivenSecs{};
  // Unsigned numbers are taken directly, and signed ones only when non-negative, so -1 is an
  // error; floats, strings and other values are errors as well.
  if (value->is_number_unsigned()) return GivenSecs{value->get<uint64_t>()};
  if (value->is_number_integer() && value->get<int64_t>() >= 0)
    return GivenSecs{static_cast<uint64_t>(value->get<int64_t>())};
  return make_error(
      fmt::format("{} must be a non-negative integer, got {}", key, to_json_text(*value)));
}

Result<OptionalTimeout> parse_timeout_secs(const json& arguments) {
  Result<GivenSecs> given = read_timeout_secs(arguments);
  if (!given) return std::move(given).error();
  // A missing value and 0 both give no timeout.
  return secs_or_none(given->value_or(0));
}

Result<GivenSecs> read_timeout_secs(const json& arguments) {
  return read_secs_arg(arguments, "timeout_secs");
}

Result<GivenSecs> parse_test_timeout_secs(const json& arguments) {
  return read_secs_arg(arguments, "test_timeout_secs");
}

Result<PhaseBudgets> parse_phase_timeouts(const json& arguments) {
  Result<GivenSecs> overall = read_timeout_secs(arguments);
  if (!overall) return std::move(overall).error();
  Result<GivenSecs> test = parse_test_timeout_secs(arguments);
  if (!test) return std::move(test).error();

  // A test timeout of 0 counts as not given.
  const uint64_t execution = test->value_or(0);
  if (!*overall) {
    // The server's default applies only when the call sets no limit at all.
    if (execution == 0) {
      // With neither given, both budgets take the server's `test_timeout_secs`, or none when that
      // setting is 0.
      OptionalTimeout fallback = secs_or_none(runtime_settings().test_timeout_secs);
      return PhaseBudgets{fallback, fallback};
    }
    // With only a test timeout given, there is no overall limit and execution is bounded by that
    // value.
    return PhaseBudgets{std::nullopt, secs_or_none(execution)};
  }
  const uint64_t cap = **overall;
  // An overall value of 0 removes the overall limit and leaves execution as the test value gives
  // it.
  if (cap == 0) return PhaseBudgets{std::nullopt, secs_or_none(execution)};
  // Execution never exceeds the overall cap: with timeout 120, a test value of 300 gives {120,
  // 120}, 60 gives {120, 60}, and 0 gives {120, 120}.
  const uint64_t run = execution == 0 ? cap : std::min(cap, execution);
  return PhaseBudgets{secs_or_none(cap), secs_or_none(run)};
}

std::optional<std::string> string_arg(const json& arguments, std::string_view key) {
  const json* value = given_arg(arguments, key);
  // A non-string value yields nothing rather than an error.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> int64_text_arg(const json& arguments, std::string_view key) {
  const json* value = given_arg(arguments, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const uint64_t n = value->get<uint64_t>();
    // Unsigned values above `int64_t`'s maximum yield nothing instead of wrapping to a negative
    // number.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return std::to_string(n);
  }
  // Negative integers are kept, written as decimal text.
  if (value->is_number_integer()) return std::to_string(value->get<int64_t>());
  return std::nullopt;
}

SelectionArgs read_selection_args(const json& arguments) {
  // Each key is read on its own; a missing key or a non-string value leaves its member empty
  // without an error.
  SelectionArgs s;
  s.package = string_arg(arguments, "package");
  s.exclude = string_arg(arguments, "exclude");
  s.bin = string_arg(arguments, "bin");
  s.example = string_arg(arguments, "example");
  s.test = string_arg(arguments, "test");
  s.bench = string_arg(arguments, "bench");
  s.features = string_arg(arguments, "features");
  s.profile = string_arg(arguments, "profile");
  // `jobs` is kept as decimal text, so a number that is not an integer leaves it empty.
  s.jobs = int64_text_arg(arguments, "jobs");
  s.target = string_arg(arguments, "target");
  s.target_dir = string_arg(arguments, "target_dir");
  s.manifest_path = string_arg(arguments, "manifest_path");
  return s;
}

}  // namespace tarnwick
