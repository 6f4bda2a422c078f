/*
 * Lists each test binary's tests with up to two separate cargo runs. `list_test_binaries` launches
 * every binary with `--list`, adding `--ignored` when asked, and `listing_of` turns each binary's
 * run into a listing or an error naming it. When ignored tests are to be left out, `list_tests`
 * runs both listings and removes, per binary, the second run's names from the first's. Every
 * listing that succeeds is then sorted and deduplicated.
 */
#include "test_select/test_listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/quoted.h"

namespace tarnwick {
namespace {

Result<TestListing> listing_of(const LaunchRun& run, size_t index, const TestBinary& binary,
                               const std::vector<TestBinary>& binaries) {
  // A fault the runner reported fails every binary's listing, each naming the first fault.
  if (!run.seen.faults.empty())
    return make_error(fmt::format("test binary {} was not listed: {}", binary.executable,
                                  run.seen.faults.front()));
  const BinaryRun* ran = run.run_of(index);
  if (!ran) {
    // In a stopped run, the last binary seen is named as the one cargo was at when it stopped.
    if (run.stopped && !run.seen.runs.empty()) {
      return make_error(fmt::format(
          "test binary {} was not listed: cargo stopped at {}, whose `--list` did not finish",
          binary.executable, binaries[run.seen.runs.back().binary].executable));
    }
    return make_error(fmt::format("cargo test did not run test binary {} for `--list`: {}",
                                  binary.executable, why_not_started(run, binary)));
  }
  if (ran->start_error)
    return make_error(fmt::format("test binary {} could not be started for --list: {}",
                                  binary.executable, *ran->start_error));
  // No status means the runner never saw the binary end; the launch's stop error explains that
  // when there is one.
  if (!ran->status) return run.stopped ? *run.stopped : make_error("the listing was cut short");
  if (!ran->status->success()) {
    return make_error(fmt::format(
        "test binary {} {} during --list enumeration: {}", binary.executable,
        ran->status->signalled ? "was ended by " + describe_exit(*ran->status)
                               : "exited with code " + std::to_string(ran->status->value),
        trim(ran->out + ran->err)));
  }
  // Only the binary's own output is parsed, not cargo's lines.
  return read_libtest_listing(ran->own_out());
}

/// Lists every binary of `binaries` ("--list", and "--ignored" after it when
/// `ignored_only`) and returns one listing or failure per binary, in order.
/// A listing that did not finish in time is a `TimeoutError`; a binary that
/// exited non-zero, or that cargo did not start, is a message naming it.
/// Fails as a whole only when the client cancels or cargo cannot start.
Result<std::vector<Result<TestListing>>> list_test_binaries(const TestRunBase& base,
                                                            const std::vector<TestBinary>& binaries,
                                                            bool ignored_only) {
  std::vector<Result<TestListing>> listings;
  // With no binaries cargo is not run, and the result is an empty vector.
  if (binaries.empty()) return listings;
  std::vector<std::string> args{"--list"};
  if (ignored_only) args.emplace_back("--ignored");
  LaunchClocks clocks;
  // Only the per-binary clock is set: there is no budget or step, and the output cap stays at
  // `SIZE_MAX`.
  clocks.per_binary = kListTimeout;
  Result<LaunchRun> run = run_test_launch(base, binaries, std::vector<bool>(binaries.size(), true),
                                          args, clocks, null_sink());
  // Only a launch that fails as a whole fails the call; each binary's failure stays in its own
  // entry.
  if (!run) return std::move(run).error();
  for (size_t i = 0; i < binaries.size(); ++i)
    listings.push_back(listing_of(*run, i, binaries[i], binaries));
  return listings;
}

}  // namespace
Result<std::vector<Result<TestListing>>> list_tests(const TestRunBase& base,
                                                    const std::vector<TestBinary>& binaries,
                                                    bool include_ignored) {
  // The first cargo run lists every test, ignored ones included.
  auto listings = list_test_binaries(base, binaries, false);
  if (!listings) return listings;
  if (!include_ignored) {
    // The second cargo run repeats the launch with `--ignored` added to `--list`.
    auto ignored = list_test_binaries(base, binaries, true);
    if (!ignored) return std::move(ignored).error();
    for (size_t i = 0; i < binaries.size(); ++i) {
      Result<TestListing>& listing = (*listings)[i];
      // A binary whose plain listing succeeded but whose ignored listing failed takes on that
      // failure.
      if (listing && !(*ignored)[i]) listing = std::move((*ignored)[i]).error();
      // After the line above, a listing that is still good has a good ignored listing, so the
      // dereference below is only reached when both succeeded.
      if (!listing) continue;
      std::set<std::string> skipped((*ignored)[i]->names.begin(), (*ignored)[i]->names.end());
      std::erase_if(listing->names,
                    [&](const std::string& name) { return skipped.contains(name); });
    }
  }
  // Sorting and deduplication apply whether or not ignored names were removed; for example, {b, a,
  // b} becomes {a, b}.
  for (Result<TestListing>& listing : *listings) {
    if (!listing) continue;
    std::vector<std::string>& names = listing->names;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  return listings;
}

}  // namespace tarnwick
