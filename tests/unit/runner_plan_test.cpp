// The test runner's plan in its one variable.
#include "platform/runner_plan.h"

#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

RunnerPlan plan_with_odd_bytes() {
  RunnerPlan plan;
  // Every byte but NUL: separators of the encoding, digits, line feeds,
  // bytes that are not UTF-8, empty words.
  std::string odd = "12:3:=-*\n \t\xff\xfe/x";
  plan.targets = {{"CARGO_TARGET_A_RUNNER", std::nullopt, {"/r un", odd, ""}},
                  {"CARGO_TARGET_B_RUNNER", odd, {}},
                  {"CARGO_TARGET_C_RUNNER", "", {}}};
  plan.user_value = "-";
  plan.skip = {"a-1", odd};
  plan.ask = {"b-2"};
  return plan;
}

void expect_same(const RunnerPlan& got, const RunnerPlan& want) {
  ASSERT_EQ(got.targets.size(), want.targets.size());
  for (size_t i = 0; i < want.targets.size(); ++i) {
    EXPECT_EQ(got.targets[i].variable, want.targets[i].variable);
    EXPECT_EQ(got.targets[i].user_value, want.targets[i].user_value);
    EXPECT_EQ(got.targets[i].user_runner, want.targets[i].user_runner);
  }
  EXPECT_EQ(got.user_value, want.user_value);
  EXPECT_EQ(got.skip, want.skip);
  EXPECT_EQ(got.ask, want.ask);
  EXPECT_EQ(got.ask_all, want.ask_all);
}

TEST(RunnerPlan, EveryByteButNulSurvives) {
  RunnerPlan plan = plan_with_odd_bytes();
  std::optional<std::string> text = encode_runner_plan(plan);
  ASSERT_TRUE(text.has_value());
  std::optional<RunnerPlan> back = decode_runner_plan(*text);
  ASSERT_TRUE(back.has_value());
  expect_same(*back, plan);
  EXPECT_TRUE(back->skips("/t/deps/a-1"));
  EXPECT_FALSE(back->asks("/t/deps/a-1"));
  EXPECT_TRUE(back->asks("b-2"));
  EXPECT_FALSE(back->skips("/t/deps/") || back->asks("/t/deps/"));
  // A plan cut anywhere, or with anything after it, is not a plan.
  for (size_t cut : {size_t{0}, size_t{1}, text->size() / 2, text->size() - 1})
    EXPECT_FALSE(decode_runner_plan(text->substr(0, cut)).has_value()) << cut;
  EXPECT_FALSE(decode_runner_plan(*text + "0:").has_value());
  EXPECT_FALSE(decode_runner_plan("99999999:").has_value());
}

// Lists too long for one variable are left out, and the runner then asks
// about every program; runners too long even for that make no plan.
TEST(RunnerPlan, WhatDoesNotFitIsAskedAboutOrRefused) {
  RunnerPlan plan = plan_with_odd_bytes();
  for (int i = 0; i < 10000; ++i) plan.skip.push_back("integration_test_" + std::to_string(i));
  std::optional<std::string> text = encode_runner_plan(plan);
  ASSERT_TRUE(text.has_value());
  EXPECT_LE(text->size(), kMaxPlanValue);
  std::optional<RunnerPlan> back = decode_runner_plan(*text);
  ASSERT_TRUE(back.has_value());
  plan.skip.clear();
  plan.ask.clear();
  plan.ask_all = true;
  expect_same(*back, plan);
  EXPECT_FALSE(back->skips("integration_test_1"));
  EXPECT_TRUE(back->asks("integration_test_1") && back->asks("anything"));

  plan.targets[0].user_runner.assign(1, std::string(kMaxPlanValue, 'r'));
  EXPECT_FALSE(encode_runner_plan(plan).has_value());
}

}  // namespace
}  // namespace tarnwick::platform
