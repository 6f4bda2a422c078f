/*
 * Pure helpers of a test_filter run that select tests, plan launches and render JSON records.
 * match_tests fills each binary's matched list. cut_launch_groups and count_planned_launches turn
 * those lists into launches sized for a command line, and filtered_launch_args builds each
 * launch's arguments. discovery_record, coverage_notes and summary_record describe the run.
 * summary_record uses add_by_binary to turn a LaunchTally's (binary, name) pairs back into groups
 * per binary.
 */
#include "test_select/filter_records.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/json_text.h"
#include "test_select/pattern.h"

namespace tarnwick {
namespace {

// These are the fields shared by every binary-level object, so discovery and summary entries name
// a binary the same way.
json binary_identity(const TestBinary& binary) {
  return {{"executable", binary.executable},
          {"kind", std::string(test_target_kind_name(binary.kind))},
          {"package", binary.package},
          {"target", binary.target}};
}

// matched holds the selected names themselves, while the two counts give the sizes of the
// enumerated and matched lists.
json binary_object(const EnumeratedBinary& entry) {
  json object = binary_identity(entry.binary);
  object["matched"] = entry.matched;
  object["tests_enumerated"] = entry.tests.size();
  object["tests_matched"] = entry.matched.size();
  return object;
}

/// The tests grouped by binary, in the build's order, each group's names sorted.
void add_by_binary(json& record, const char* key, TestsOfBinaries tests,
                   const std::vector<EnumeratedBinary>& binaries) {
  // An empty list leaves the key out entirely. tests is a copy, so sorting it does not change the
  // caller's tally.
  if (tests.empty()) return;
  // Sorting orders the pairs by binary index and then by name. Example: {(1,"b"),(0,"z"),(1,"a")}
  // gives group 0 ["z"] and group 1 ["a","b"].
  std::sort(tests.begin(), tests.end());
  json groups = json::array();
  for (size_t i = 0; i < tests.size();) {
    size_t binary = tests[i].first;
    json group =
        binary < binaries.size() ? binary_identity(binaries[binary].binary) : json::object();
    json names = json::array();
    for (; i < tests.size() && tests[i].first == binary; ++i) names.push_back(tests[i].second);
    group["tests"] = std::move(names);
    groups.push_back(std::move(group));
  }
  record[key] = std::move(groups);
}

}  // namespace

void match_tests(std::vector<EnumeratedBinary>& binaries, const RE2& pattern) {
  for (EnumeratedBinary& entry : binaries) {
    // matched is cleared first, so a repeated call replaces earlier matches instead of adding to
    // them.
    entry.matched.clear();
    for (const std::string& name : entry.tests)
      if (pattern_finds(pattern, name)) entry.matched.push_back(name);
  }
}

std::vector<std::vector<std::string>> cut_launch_groups(const std::vector<std::string>& names,
                                                        size_t max_bytes) {
  std::vector<std::vector<std::string>> groups;
  size_t bytes = 0;
  for (const std::string& name : names) {
    // Each name costs its length plus one separator byte.
    size_t cost = name.size() + 1;
    // A name that would overflow the current group opens a new one. The non-empty check lets a
    // name longer than max_bytes stand alone. Example: with max_bytes 10 and names of 4, 4 and 2
    // characters, the costs 5 and 5 fill the first group, and the third name starts a second.
    if (groups.empty() || (!groups.back().empty() && bytes + cost > max_bytes)) {
      groups.emplace_back();
      bytes = 0;
    }
    groups.back().push_back(name);
    bytes += cost;
  }
  return groups;
}

size_t count_planned_launches(const std::vector<EnumeratedBinary>& binaries, bool per_test) {
  size_t total = 0;
  for (const EnumeratedBinary& entry : binaries)
    total += per_test ? entry.matched.size() : cut_launch_groups(entry.matched).size();
  return total;
}

std::vector<std::string> filtered_launch_args(const std::vector<std::string>& names,
                                              bool include_ignored) {
  // --exact comes first, so each name selects only the test with exactly that name.
  std::vector<std::string> args{"--exact"};
  if (include_ignored) args.emplace_back("--include-ignored");
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

std::string note_record(std::string_view text) {
  // The trailing line feed lets several notes be joined directly.
  return to_json_text(json{{"reason", "x-tarnwick-note"}, {"text", text}}) + "\n";
}

std::string coverage_notes(std::string_view mode, const std::vector<TestBinary>& unlisted,
                           std::string_view remedy, bool default_targets,
                           const std::vector<TestBinary>& binaries) {
  std::string notes;
  // What the listing showed, not why: `harness = false` and a runner that
  // keeps the binary's output to itself look the same.
  for (const TestBinary& binary : unlisted) {
    notes += note_record(fmt::format(
        "tarnwick {}: the `--list` of test target `{}` of package {} ({}) names no tests in "
        "libtest's form, so none of them can be picked by name and it was not run; {}",
        mode, fmt::join(cargo_target_selector(binary), " "), binary.package, binary.executable,
        remedy));
  }
  // The doctest note looks at all of the build's binaries, not only the unlisted ones.
  bool doctests = std::any_of(binaries.begin(), binaries.end(),
                              [](const TestBinary& binary) { return binary.has_doctests; });
  if (default_targets && doctests) {
    notes +=
        note_record(fmt::format("tarnwick {0}: doctests are not run in this mode; cargo_test with "
                                "doc: true (without {0}) runs them",
                                mode));
  }
  return notes;
}

size_t FilterFindings::tests_enumerated() const {
  size_t total = 0;
  for (const EnumeratedBinary& entry : binaries) total += entry.tests.size();
  return total;
}

size_t FilterFindings::tests_matched() const {
  size_t total = 0;
  for (const EnumeratedBinary& entry : binaries) total += entry.matched.size();
  return total;
}

std::string discovery_record(const FilterFindings& findings) {
  json binaries = json::array();
  for (const EnumeratedBinary& entry : findings.binaries) binaries.push_back(binary_object(entry));
  json record = {{"binaries", std::move(binaries)},
                 {"enumeration_errors", findings.enumeration_errors},
                 {"include_ignored", findings.include_ignored},
                 {"launches_planned", findings.launches_planned},
                 {"pattern", findings.pattern},
                 {"reason", "x-tarnwick-test-filter-discovery"},
                 {"tests_enumerated", findings.tests_enumerated()},
                 {"tests_matched", findings.tests_matched()}};
  if (!findings.not_listed.empty()) {
    json not_listed = json::array();
    for (const TestBinary& binary : findings.not_listed)
      not_listed.push_back(binary_identity(binary));
    record["not_listed"] = std::move(not_listed);
  }
  return to_json_text(record);
}

std::string summary_record(const FilterFindings& findings, LaunchTally tally) {
  const int32_t exit_code = tally.exit_code;
  // Counts binaries with at least one selected test, whether or not those tests ran.
  size_t with_matches = std::count_if(findings.binaries.begin(), findings.binaries.end(),
                                      [](const EnumeratedBinary& e) { return !e.matched.empty(); });
  // Any non-zero exit code, including -1, gives status "error".
  json record = {{"binaries_discovered", findings.binaries.size()},
                 {"binaries_with_matches", with_matches},
                 {"exit_code", exit_code},
                 {"launches", tally.launches},
                 {"pattern", findings.pattern},
                 {"reason", "x-tarnwick-test-filter-summary"},
                 {"status", exit_code == 0 ? "success" : "error"},
                 {"tests_enumerated", findings.tests_enumerated()},
                 {"tests_matched", findings.tests_matched()}};
  // Each list moves its pairs out of tally, which is a by-value copy.
  add_by_binary(record, "tests_crashed", std::move(tally.crashed), findings.binaries);
  add_by_binary(record, "tests_not_run", std::move(tally.not_run), findings.binaries);
  add_by_binary(record, "tests_timed_out", std::move(tally.timed_out), findings.binaries);
  return to_json_text(record);
}

}  // namespace tarnwick
