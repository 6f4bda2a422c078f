/*
 * Tests the test-filter helpers. cut_launch_groups packs matched test names into launches under a
 * byte limit, and filtered_launch_args turns one group into exact-name arguments. After
 * match_tests, count_planned_launches counts launches, and discovery_record and summary_record
 * report, as JSON text with sorted keys, what was enumerated, matched, planned and left unrun.
 */
#include "test_select/filter_records.h"

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "test_select/pattern.h"

namespace tarnwick {
namespace {

TEST(LaunchGroups, CutAtTheByteLimitWithOneSeparatorPerName) {
  std::vector<std::string> names;
  // Each name is 20 bytes, so 21 with its separator; 780 names make 16380 bytes per group, and
  // 2000 - 2 × 780 leaves 440 in the last group.
  for (int i = 0; i < 2000; ++i) names.push_back(std::string(16, 'n') + std::to_string(1000 + i));
  std::vector<std::vector<std::string>> groups = cut_launch_groups(names);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].size(), 780u);
  EXPECT_EQ(groups[1].size(), 780u);
  EXPECT_EQ(groups[2].size(), 440u);
  EXPECT_EQ(groups[1].front(), names[780]);

  // A name over the limit stands alone, and nothing matched plans nothing.
  std::vector<std::string> odd = {"a", std::string(kLaunchGroupBytes, 'x'), "b"};
  // A name as long as the limit gets a group of its own, which splits its neighbours into groups
  // of their own too.
  EXPECT_EQ(cut_launch_groups(odd).size(), 3u);
  EXPECT_TRUE(cut_launch_groups({}).empty());
  // One byte under the limit, a name still fits in a single group.
  EXPECT_EQ(cut_launch_groups({std::string(kLaunchGroupBytes - 1, 'x')}).size(), 1u);
}

TEST(FilteredLaunch, ArgumentsAreExactNames) {
  // --exact always comes first; the include flag adds --include-ignored before the names.
  EXPECT_EQ(filtered_launch_args({"a", "b"}, true),
            (std::vector<std::string>{"--exact", "--include-ignored", "a", "b"}));
  EXPECT_EQ(filtered_launch_args({"a"}, false), (std::vector<std::string>{"--exact", "a"}));
}

TEST(FilterRecords, DiscoveryAndSummaryCountWhatWasFoundAndRun) {
  FilterFindings findings;
  findings.pattern = "^foo$";
  // Against "^foo$", only the plain "foo" names match: the anchors reject "tools::tests::foo", so
  // app's library and lib2 each have one match and the test target "it" has none.
  findings.binaries = {
      {{"app", "app", TestTargetKind::Lib, "/t/app-1"}, {"foo", "tools::tests::foo"}, {}},
      {{"app", "it", TestTargetKind::Test, "/t/it-1"}, {"bar"}, {}},
      {{"lib2", "lib2", TestTargetKind::Lib, "/t/lib2-1"}, {"foo", "zed"}, {}}};
  findings.enumeration_errors = {"/t/x: boom"};
  auto pattern = compile_test_pattern(findings.pattern);
  ASSERT_TRUE(pattern.ok());
  match_tests(findings.binaries, **pattern);
  // Each library with a match is a launch of its own.
  EXPECT_EQ(count_planned_launches(findings.binaries, false), 2u);
  EXPECT_EQ(count_planned_launches(findings.binaries, true), 2u);
  // Dropping lib2 leaves one planned launch, with 2 + 1 names enumerated and 1 matched.
  findings.binaries.pop_back();
  findings.launches_planned = count_planned_launches(findings.binaries, false);

  json discovery = json::parse(discovery_record(findings));
  EXPECT_EQ(discovery["launches_planned"], 1);
  EXPECT_EQ(discovery["tests_enumerated"], 3);
  EXPECT_EQ(discovery["tests_matched"], 1);
  // The not_listed key is left out while the list is empty.
  EXPECT_FALSE(discovery.contains("not_listed"));
  EXPECT_EQ(discovery["binaries"][0]["matched"], json({"foo"}));
  EXPECT_EQ(discovery["binaries"][1]["kind"], "test");
  EXPECT_EQ(discovery["enumeration_errors"], json({"/t/x: boom"}));
  EXPECT_TRUE(discovery_record(findings).starts_with(R"({"binaries":[{"executable":)"));

  // An exit code of 0 with one launch reports success, and every key comes out in sorted order.
  EXPECT_EQ(summary_record(findings, {0, 1, {}, {}, {}}),
            R"({"binaries_discovered":2,"binaries_with_matches":1,"exit_code":0,"launches":1,)"
            R"("pattern":"^foo$","reason":"x-tarnwick-test-filter-summary","status":"success",)"
            R"("tests_enumerated":3,"tests_matched":1})");
  // Each name with its binary, grouped in the build's order: one name can
  // stand in several binaries.
  json missing = json::parse(
      summary_record(findings, {-1, 1, {{1, "z"}, {0, "z"}, {1, "a"}}, {{0, "c"}}, {{1, "h"}}}));
  // A negative exit code reports an error; unrun names are grouped per binary in the order the
  // binaries were found, with names sorted, so binary 1 lists "a" before "z".
  EXPECT_EQ(missing["status"], "error");
  EXPECT_EQ(missing["tests_not_run"], json::parse(R"([
    {"executable":"/t/app-1","kind":"lib","package":"app","target":"app","tests":["z"]},
    {"executable":"/t/it-1","kind":"test","package":"app","target":"it","tests":["a","z"]}])"));
  EXPECT_EQ(missing["tests_crashed"][0]["tests"], json({"c"}));
  EXPECT_EQ(missing["tests_timed_out"][0]["target"], "it");

  // Once set, not_listed reports each target with its executable and kind.
  findings.not_listed = {{"app", "ui", TestTargetKind::Test, "/t/ui-1"}};
  EXPECT_EQ(
      json::parse(discovery_record(findings))["not_listed"],
      json::parse(R"([{"executable":"/t/ui-1","kind":"test","package":"app","target":"ui"}])"));
}

}  // namespace
}  // namespace tarnwick
