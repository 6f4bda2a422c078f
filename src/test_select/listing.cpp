/*
 * Lists each test binary's tests through a single cargo run. `list_tests` launches every binary
 * with libtest's `--list`. When ignored tests are to be left out, it also has the runner start
 * each binary that exits with code 0 once more with `--ignored` added. `listing_of` turns one of
 * those two runs into a listing or an error naming the binary, and `names_of` removes the ignored
 * names, then sorts and dedupes. Failures are kept per binary; only a launch that cannot run at
 * all fails the whole call.
 */
#include "test_select/listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/quoted.h"
#include "exec/captured.h"

namespace tarnwick {
namespace {

/// Binary `index`'s listing in `run`: its `--list`, or with `ignored` its
/// `--list --ignored`, which the same start of the runner ran after it.
Result<TestListing> listing_of(const LaunchRun& run, size_t index, const TestBinary& binary,
                               const std::vector<TestBinary>& binaries, bool ignored) {
  // A fault the runner reported fails every binary's listing, each naming the first fault.
  if (!run.seen.faults.empty())
    return make_error(fmt::format("test binary {} was not listed: {}", binary.executable,
                                  run.seen.faults.front()));
  // With `ignored` true this reads the binary's second run, the one given `--ignored`.
  const BinaryRun* ran = run.run_of(index, ignored);
  if (!ran) {
    // In a stopped run, the last binary seen is named as the one cargo was at when the clock or
    // cap stopped it.
    if (run.stopped && !run.seen.runs.empty()) {
      return make_error(fmt::format(
          "test binary {} was not listed: cargo stopped at {}, whose `--list` did not finish",
          binary.executable, binaries[run.seen.runs.back().binary].executable));
    }
    // `names_of` asks for this run only after the first run listed cleanly, so its absence means
    // the runner did not start the binary a second time.
    if (ignored) {
      return make_error(fmt::format(
          "test binary {} was not listed with `--ignored`: the test runner did not start it again",
          binary.executable));
    }
    return make_error(fmt::format("cargo test did not run test binary {} for `--list`: {}",
                                  binary.executable, why_not_started(run, binary)));
  }
  if (ran->start_error)
    return make_error(fmt::format("test binary {} could not be started for --list: {}",
                                  binary.executable, *ran->start_error));
  // No status means the runner never saw the binary end; the launch's stop error (timeout or
  // output cap) explains that when there is one.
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

/// Binary `index`'s names: its listing's, less the ignored ones unless
/// `include_ignored`, sorted without duplicates.
Result<TestListing> names_of(const LaunchRun& run, size_t index,
                             const std::vector<TestBinary>& binaries, bool include_ignored) {
  // A failed plain listing is returned as it is, and the ignored run is then not read.
  Result<TestListing> listing = listing_of(run, index, binaries[index], binaries, false);
  if (!listing) return listing;
  std::vector<std::string>& names = listing->names;
  if (!include_ignored) {
    Result<TestListing> ignored = listing_of(run, index, binaries[index], binaries, true);
    // A failed `--ignored` listing fails the binary even though its plain listing was read.
    if (!ignored) return std::move(ignored).error();
    std::set<std::string> skipped(ignored->names.begin(), ignored->names.end());
    std::erase_if(names, [&](const std::string& name) { return skipped.contains(name); });
  }
  // Sorting first lets `unique` drop every duplicate: for example, {b, a, b} becomes {a, b}.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return listing;
}

}  // namespace

Result<std::vector<Result<TestListing>>> list_tests(const TestRunBase& base,
                                                    const std::vector<TestBinary>& binaries,
                                                    bool include_ignored) {
  std::vector<Result<TestListing>> listings;
  // With no binaries cargo is not run, and the result is an empty vector.
  if (binaries.empty()) return listings;
  // One cargo run lists both ways: each start of the runner lists its
  // binary, then lists its ignored tests.
  std::vector<std::string> again_with;
  // With `include_ignored` false, each binary runs `--list` and then `--list --ignored`.
  if (!include_ignored) again_with.emplace_back("--ignored");
  LaunchClocks clocks;
  // Each binary gets `kListTimeout` from its own start, and the whole run counts against the
  // call's budget under the step "test listing".
  clocks.per_binary = kListTimeout;
  clocks.budget = &base.budget;
  clocks.step = "test listing";
  // A listing of 100,000 tests fits many times over.
  clocks.output_cap = kProbeOutputCap;
  Result<LaunchRun> run = run_test_launch(base, binaries, std::vector<bool>(binaries.size(), true),
                                          {"--list"}, clocks, null_sink(), again_with);
  // Only a launch that fails as a whole (cancellation, or a cargo that cannot start) fails the
  // call.
  if (!run) return std::move(run).error();
  // There is one entry per binary, in order, so entry i belongs to `binaries[i]`.
  for (size_t i = 0; i < binaries.size(); ++i)
    listings.push_back(names_of(*run, i, binaries, include_ignored));
  return listings;
}

}  // namespace tarnwick
