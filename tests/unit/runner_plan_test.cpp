// The test runner's plan in its one variable.
#include "test_runner/runner_plan.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Every byte but NUL survives (the encoding's own marks, digits, line feeds,
// bytes that are not UTF-8, empty words); a damaged plan is none; lists too
// long for one variable are left out, so that the runner asks about every
// program, and runners too long even for that make no plan.
TEST(RunnerPlan, EveryByteButNulSurvivesAndWhatDoesNotFitIsAskedAbout) {
  const std::string odd = "12:3:=-*\n \t\xff\xfe/x";
  RunnerPlan plan{{{"CARGO_TARGET_A_RUNNER", std::nullopt, {"/r un", odd, ""}},
                   {"CARGO_TARGET_B_RUNNER", odd, {}}},
                  "",
                  {"a-1", odd},
                  {"b-2"},
                  false,
                  {"--ignored", odd}};
  std::optional<std::string> text = encode_runner_plan(plan);
  std::optional<RunnerPlan> back = decode_runner_plan(text.value());
  ASSERT_TRUE(back && encode_runner_plan(*back) == text);
  EXPECT_EQ(back->targets[0].user_runner[1], odd);
  EXPECT_EQ(back->again_with, plan.again_with);
  EXPECT_TRUE(back->skips("/t/deps/a-1") && back->asks("b-2") && !back->asks("/t/deps/a-1"));
  for (size_t cut : {size_t{0}, size_t{1}, text->size() / 2, text->size() - 1})
    EXPECT_FALSE(decode_runner_plan(text->substr(0, cut))) << cut;
  EXPECT_FALSE(decode_runner_plan(*text + "0:"));

  for (int i = 0; i < 10000; ++i) plan.skip.push_back("integration_test_" + std::to_string(i));
  text = encode_runner_plan(plan);
  back = decode_runner_plan(text.value());
  ASSERT_TRUE(back && text->size() <= kMaxPlanValue);
  EXPECT_TRUE(back->ask_all && back->skip.empty() && back->targets[1].user_value == odd);
  EXPECT_EQ(back->again_with, plan.again_with);
  EXPECT_TRUE(!back->skips("integration_test_1") && back->asks("anything"));
  plan.targets[0].user_runner.assign(1, std::string(kMaxPlanValue, 'r'));
  EXPECT_FALSE(encode_runner_plan(plan));
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// A runner from the variable is carried once, as pieces of the value, so
// that one of 120,000 bytes fits; words not found in order stay whole; a
// variable the command line left alone carries no value; pieces out of range
// or malformed are no plan; the whole plan keeps its lists however long.
TEST(RunnerPlan, TheUsersRunnerIsCarriedOnce) {
  const std::string pad = "PAD=" + std::string(120000, 'p');
  RunnerPlan plan;
  plan.targets = {{"CARGO_TARGET_A_RUNNER", " env\t" + pad + " x", {"/abs/env", pad, "x"}},
                  {"CARGO_TARGET_B_RUNNER", "left alone", {"env", "X=1"}, false}};
  std::optional<std::string> text = encode_runner_plan(plan);
  ASSERT_TRUE(text) << "the runner is carried twice";
  std::optional<RunnerPlan> back = decode_runner_plan(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->targets[0].user_runner, plan.targets[0].user_runner);
  EXPECT_EQ(back->targets[0].user_value, plan.targets[0].user_value);
  EXPECT_FALSE(back->targets[1].named_here);
  EXPECT_FALSE(back->targets[1].user_value);
  EXPECT_EQ(back->targets[1].user_runner, plan.targets[1].user_runner);

  plan.targets.resize(1);
  plan.targets[0].user_value = "env X";
  plan.targets[0].user_runner = {"env", "X"};
  text = encode_runner_plan(plan);
  for (const char* piece : {"+0,6", "+6,0", "+,1", "+1"}) {
    std::string damaged = *text;
    size_t at = damaged.find("4:+0,3");
    ASSERT_NE(at, std::string::npos) << damaged;
    damaged.replace(at, 6, std::to_string(std::string(piece).size()) + ":" + piece);
    EXPECT_FALSE(decode_runner_plan(damaged)) << piece;
  }

  for (int i = 0; i < 10000; ++i) plan.skip.push_back("integration_test_" + std::to_string(i));
  back = decode_runner_plan(encode_whole_runner_plan(plan));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->ask_all);
  EXPECT_EQ(back->skip, plan.skip);
}

}  // namespace
}  // namespace tarnwick
