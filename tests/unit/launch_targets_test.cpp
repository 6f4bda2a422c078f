#include "test_select/launch_targets.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using Selections = std::vector<std::vector<std::string>>;

// A workspace as `cargo metadata --no-deps` lists it: `app` with a library,
// a binary of the same name and a test `it`; `util` with a test `it` (built
// or not) and a proc-macro library; `solo` with a test only.
constexpr std::string_view kMetadata = R"({"packages":[
  {"name":"app","id":"path+file:///w/app#0.1.0","targets":[
    {"kind":["lib"],"name":"app"},{"kind":["bin"],"name":"app"},{"kind":["test"],"name":"it"},
    {"kind":["custom-build"],"name":"build-script-build"}]},
  {"name":"util","id":"path+file:///w/util#0.1.0","targets":[
    {"kind":["proc-macro"],"name":"util"},{"kind":["test"],"name":"it"}]},
  {"name":"solo","id":"path+file:///w/solo#0.1.0","targets":[
    {"kind":["test"],"name":"only"}]}]})";

TestBinary binary(const std::string& package, std::string target, TestTargetKind kind) {
  return TestBinary{package, std::move(target),
                    kind,    "/w/target/debug/deps/x",
                    false,   "path+file:///w/" + package + "#0.1.0"};
}

const std::vector<TestBinary> kBuilt = {
    binary("app", "app", TestTargetKind::Lib), binary("app", "app", TestTargetKind::Bin),
    binary("app", "it", TestTargetKind::Test), binary("solo", "only", TestTargetKind::Test)};

// `--lib` picks every package's library whatever its crate type, a
// same-named target of another package counts, another kind does not; a
// package named alone narrows the count, unless --workspace overrides it.
TEST(AloneSelections, CountTargetsAsCargoSelectsThem) {
  const Selections all = {{}, {"--bin", "app"}, {}, {"--test", "only"}};
  EXPECT_EQ(alone_selections_in(kMetadata, {}, kBuilt), all);
  EXPECT_EQ(alone_selections_in(kMetadata, {"--package", "app", "--workspace"}, kBuilt), all);
  EXPECT_EQ(alone_selections_in(kMetadata, {"--package", "app"}, kBuilt),
            (Selections{{"--lib"}, {"--bin", "app"}, {"--test", "it"}, {}}));
}

// Whatever cargo's answer leaves unclear keeps the call's own selection: a
// package it does not list, a package named by other than its name, an
// answer that cannot be read.
TEST(AloneSelections, WhatIsUnclearSelectsNothing) {
  std::vector<TestBinary> other = {binary("dep", "dep", TestTargetKind::Lib)};
  EXPECT_EQ(alone_selections_in(kMetadata, {}, other), Selections(1));
  EXPECT_EQ(alone_selections_in(kMetadata, {"--package", "solo@0.1.0"}, kBuilt), Selections(4));
  EXPECT_EQ(alone_selections_in("error: no manifest", {}, kBuilt), Selections(4));
}

}  // namespace
}  // namespace tarnwick
