#include "test_runner/binary_runs.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "base/quoted.h"
#include "base/text_lines.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/file_status.h"
#include "platform/private_file.h"
#include "platform/process.h"
#include "platform/runner_channel.h"
#include "test_runner/libtest_output.h"
#include "test_runner/runner_messages.h"
#include "test_runner/runner_plan.h"
#include "test_runner/runner_slot.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;
using platform::RunnerChannel;

/// The path a runner was given, made absolute against its directory and
/// resolved, so that every form of it names the build's file.
std::string resolved_or_given(const std::string& path, const std::string& cwd) {
  std::string absolute = path.starts_with('/') || cwd.empty() ? path : cwd + "/" + path;
  return platform::real_path(absolute).value_or(absolute);
}

using Slot = TargetRunner::Slot;

/// The most the lines waiting for the sink hold between two hand-overs. A
/// sink (progress notifications) slower than binaries that write fast
/// would otherwise keep the call from its deadline or cancellation while
/// it caught up, and the lines would pile up meanwhile. What passes this
/// is not shown to the sink, as a client slow to read progress misses
/// some; the run's output keeps every line.
constexpr size_t kLinesHeld = size_t{1} << 20;

/// The first whole lines of `text` (each ended) that `room` bytes hold.
std::string_view lines_within(std::string_view text, size_t room) {
  if (text.size() <= room) return text;
  if (room == 0) return {};
  size_t end = text.rfind('\n', room - 1);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

/// Whether cargo, splitting at white space, keeps `word` whole.
bool stays_one_word(std::string_view word) {
  std::vector<std::string> words = split_white_space(word);
  return words.size() == 1 && words[0] == word;
}

bool all_stay_whole(const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(), stays_one_word);
}

/// Whether TOML text can hold `target`'s triple and `words`: on cargo's
/// command line they must be UTF-8.
bool toml_can_hold(const TargetRunner& target, const std::vector<std::string>& words) {
  return is_valid_utf8(target.triple) &&
         std::all_of(words.begin(), words.end(),
                     [](const std::string& word) { return is_valid_utf8(word); });
}

/// The runner program for a target named in `slot`: `preferred`, unless
/// cargo would split one of its words, where the server plays the part.
std::vector<std::string> command_for(Slot slot, const std::vector<std::string>& preferred) {
  if (slot == Slot::ConfigList || all_stay_whole(preferred)) return preferred;
  return {platform::own_executable_link(), std::string(kTestRunnerMode)};
}

/// A message as a fault's note shows it: its fields, each cut short.
std::string described(const std::vector<std::string>& fields) {
  std::string text;
  for (size_t i = 0; i < fields.size() && i < 6; ++i) {
    if (i > 0) text += " ";
    text += quoted(first_chars(fields[i], 60));
  }
  if (fields.size() > 6) text += " ...";
  return text;
}

}  // namespace

std::string describe_exit(const ExitStatus& status) {
  if (!status.signalled) return "exit code " + std::to_string(status.value);
  return "signal: " + std::to_string(status.value) + ", " +
         platform::signal_description(status.value);
}

std::vector<std::string> default_runner_command() {
  const std::string mode(kTestRunnerMode);
  if (std::optional<std::string> server = platform::own_executable()) {
    std::string beside = server->substr(0, server->rfind('/') + 1) + "tarnwick-test-runner";
    if (platform::is_executable(beside)) return {beside, mode};
  }
  return {platform::own_executable_link(), mode};
}

/// Where one connection stands in its exchange with the server.
enum class Stage {
  New,       // nothing heard yet
  Answered,  // told to skip the program or to start it on its own
  Running,   // told to start its binary
  Started,   // its binary started
  Ended,     // its binary ended, or could not be started
  Closed,    // refused or faulty: closed, nothing more is heard
};

struct BinaryRunWatch::State {
  BinaryRunPlan plan;
  std::vector<std::string> resolved;               // each executable, resolved
  RunnerPlan runner_plan;                          // as the runner gets it
  std::string runner_plan_text;                    // the plan variable's value
  std::optional<platform::PrivateFile> plan_file;  // the plan, when too long
  /// Per target: where its runner is named, and the runner's words.
  std::vector<Slot> slots;
  std::vector<std::vector<std::string>> runner_words;
  std::unique_ptr<RunnerChannel> channel;
  std::thread thread;

  // The watch thread's own.
  std::map<RunnerChannel::RunnerId, Stage> stages;
  std::vector<size_t> starts;  // by binary
  /// Why the watch thread broke down, if it did, in a fixed text (no new
  /// string may be had then); read once the thread has ended.
  const char* broke_down = nullptr;

  mutable std::mutex mutex;  // guards all below
  std::condition_variable admitted;
  std::optional<int> root;  // every process of the run descends from it
  bool stopping = false;
  std::vector<BinaryRun> runs;
  std::map<RunnerChannel::RunnerId, size_t> run_of;
  BinaryRunsSeen seen;
  /// Whole lines written since the last `forward_lines`, as they came, up
  /// to `kLinesHeld`; none are kept once `forward_lines` was called without
  /// a sink.
  std::string lines;
  bool lines_unheard = false;
  std::map<std::pair<size_t, bool>, std::string> partial;  // a line not yet ended
  std::optional<RunInstant> first_start;
  std::optional<size_t> over_cap;  // the binary of the first run past the cap
  uint64_t bytes_heard = 0;        // all the binaries wrote
  bool out_of_memory = false;      // the watch ran out of memory and ended

  /// The runner's words for target `index` named in `slot`.
  std::vector<std::string> words_for(Slot slot, size_t index) const {
    std::vector<std::string> words = command_for(slot, plan.runner_command);
    words.insert(words.end(), {channel->address(), std::to_string(index)});
    return words;
  }

  /// Decides where each target's runner is named, and with which words.
  void name_runners() {
    for (size_t i = 0; i < plan.targets.size(); ++i) {
      Slot slot = plan.targets[i].slot;
      std::vector<std::string> words = words_for(slot, i);
      if (slot != Slot::Variable && !toml_can_hold(plan.targets[i], words)) {
        slot = Slot::Variable;
        words = words_for(slot, i);
      }
      slots.push_back(slot);
      runner_words.push_back(std::move(words));
    }
  }

  /// What the runner needs to know without asking: the file names of the
  /// binaries this run does not start (a name one of its binaries also has
  /// is left to the server to decide) and of those it may start.
  RunnerPlan plan_for_runner() const {
    RunnerPlan made;
    for (size_t i = 0; i < plan.targets.size(); ++i) {
      const TargetRunner& target = plan.targets[i];
      VariableForProcesses given;
      if (slots[i] == Slot::Variable) given = variable_for_processes(target);
      made.targets.push_back({target.variable, given.value, target.user_runner,
                              slots[i] == Slot::Variable && given.put_back});
    }
    made.user_value = plan.plan_value;
    made.again_with = plan.again_with;
    std::set<std::string> ask;
    std::set<std::string> skip;
    for (size_t i = 0; i < plan.executables.size(); ++i) {
      std::string name(file_name_of(plan.executables[i]));
      if (!name.empty()) (plan.to_start[i] ? ask : skip).insert(std::move(name));
    }
    for (const std::string& name : skip)
      if (!ask.contains(name)) made.skip.push_back(name);
    made.ask.assign(ask.begin(), ask.end());
    return made;
  }

  /// Watches until stopped. Should the thread break down (out of memory,
  /// say), every runner's connection is closed, so that cargo's run ends,
  /// and the run has a fault: never a server ended by std::terminate. Out
  /// of memory, the run is also marked, and its launch ends the call.
  void watch() noexcept {
    try {
      take_events();
    } catch (const std::bad_alloc&) {
      channel->close_everything();
      forget_output();
      broke_down =
          "the test binaries wrote more than the memory the server may use holds, and their "
          "output was dropped";
    } catch (const std::exception&) {
      channel->close_everything();
      broke_down = "the watch of the test binaries broke down";
    }
  }

  /// Frees what the binaries wrote, so that the call can still answer.
  void forget_output() noexcept {
    std::lock_guard lock(mutex);
    for (BinaryRun& run : runs) {
      std::string().swap(run.out);
      std::string().swap(run.err);
      run.out_at_end.reset();
    }
    std::string().swap(lines);
    partial.clear();
    out_of_memory = true;
  }

  void take_events() {
    for (;;) {
      RunnerChannel::Event event = channel->next();
      switch (event.kind) {
        case RunnerChannel::Event::Kind::Stopped:
          return;
        case RunnerChannel::Event::Kind::Message:
          take_message(event.runner, event.fields);
          break;
        case RunnerChannel::Event::Kind::Output:
          take_output(event.runner, event.is_stderr, event.bytes);
          break;
        case RunnerChannel::Event::Kind::Hangup:
          take_hangup(event.runner);
          break;
      }
    }
  }

  /// Whether `peer` is a process of the run, once the run's root is known.
  bool in_run_tree(int peer) {
    std::optional<int> known;
    {
      std::unique_lock lock(mutex);
      admitted.wait(lock, [this] { return root.has_value() || stopping; });
      known = root;
    }
    return known && platform::descends_from(peer, *known);
  }

  /// Which of the build's binaries `path` names, if any.
  std::optional<size_t> binary_at(const std::string& path, const std::string& cwd) const {
    std::string resolved_path = resolved_or_given(path, cwd);
    for (size_t i = 0; i < resolved.size(); ++i)
      if (resolved[i] == resolved_path || plan.executables[i] == path) return i;
    return std::nullopt;
  }

  /// Closes the connection and notes why: the run's answer cannot be
  /// trusted.
  void fault(RunnerChannel::RunnerId runner, std::string why) {
    stages[runner] = Stage::Closed;
    channel->drop(runner);
    std::lock_guard lock(mutex);
    seen.faults.push_back(into_valid_utf8(std::move(why)));
  }

  void take_message(RunnerChannel::RunnerId runner, const std::vector<std::string>& fields) {
    Stage& stage = stages[runner];
    switch (stage) {
      case Stage::New:
        // The channel heard it only as a process of the run.
        return take_hello(runner, fields);
      case Stage::Running:
        if (fields[0] == kStarted && fields.size() == 2 && number_field(fields[1], INT32_MAX)) {
          stage = Stage::Started;
          return;
        }
        if (fields[0] == kUnstarted && fields.size() == 2) return take_end(runner, fields);
        break;
      case Stage::Started:
        if ((fields[0] == kExited && fields.size() == 2 && number_field(fields[1], 255)) ||
            (fields[0] == kSignalled && fields.size() == 2 && number_field(fields[1], 127)))
          return take_end(runner, fields);
        break;
      case Stage::Answered:
      case Stage::Ended:
        break;
      case Stage::Closed:
        return;
    }
    fault(runner, "a test runner sent a message out of turn or malformed: " + described(fields));
  }

  void take_hello(RunnerChannel::RunnerId runner, const std::vector<std::string>& fields) {
    // "hello" target cwd threads binary args...
    bool well_formed = fields.size() >= 5 && fields[0] == kHello && !plan.targets.empty() &&
                       number_field(fields[1], plan.targets.size() - 1) &&
                       (fields[3] == "-" || fields[3].starts_with('=')) && !fields[4].empty();
    if (!well_formed)
      return fault(runner, "a test runner's greeting is malformed: " + described(fields));
    const std::string& path = fields[4];
    std::optional<size_t> binary = binary_at(path, fields[2]);
    if (!binary || !plan.to_start[*binary]) {
      stages[runner] = Stage::Answered;
      if (binary) {
        std::lock_guard lock(mutex);
        seen.skipped.push_back(path);
      }
      // A binary the run does not start passes unstarted; a path that is
      // not the build's binary after all runs as if we were not here.
      (void)channel->reply(runner, {std::string(binary ? kSkip : kOwn)}, false);
      return;
    }
    std::vector<std::string> args(fields.begin() + 5, fields.end());
    if (starts[*binary] > 0 && !may_start_again(*binary, args))
      return fault(runner, "test binary " + path + " was started a second time in one run");
    ++starts[*binary];
    stages[runner] = Stage::Running;
    BinaryRun run;
    run.binary = *binary;
    run.args = std::move(args);
    if (fields[3].starts_with('=')) run.threads_env = fields[3].substr(1);
    size_t target = std::strtoul(fields[1].c_str(), nullptr, 10);
    run.through_user_runner = !plan.targets[target].user_runner.empty();
    Status replied = channel->reply(runner, {std::string(kRun)}, true);
    run.started = run.last_progress = Clock::now();
    if (!replied) {
      run.start_error = "the test runner could not be given the binary's output pipes: " +
                        error_text(replied.error());
      run.ended = run.started;
    }
    std::lock_guard lock(mutex);
    if (!first_start) first_start = run.started;
    run_of[runner] = runs.size();
    runs.push_back(std::move(run));
  }

  /// Whether `binary`, started once, may start again with `args`: the plan
  /// asks for it, the first run exited with code 0, and `args` are its own
  /// followed by the plan's.
  bool may_start_again(size_t binary, const std::vector<std::string>& args) {
    if (plan.again_with.empty() || starts[binary] != 1) return false;
    std::lock_guard lock(mutex);
    for (const BinaryRun& run : runs) {
      if (run.binary != binary) continue;
      std::vector<std::string> expected = run.args;
      expected.insert(expected.end(), plan.again_with.begin(), plan.again_with.end());
      return run.status && run.status->success() && args == expected;
    }
    return false;
  }

  /// Marks the runner's binary ended and takes what its pipes hold (all it
  /// wrote, now that it ended); then `record` is given its run, if it has
  /// one, under the lock.
  template <typename Record>
  void end_run(RunnerChannel::RunnerId runner, Record record) {
    stages[runner] = Stage::Ended;
    for (RunnerChannel::Event& output : channel->take_output_now(runner))
      take_output(runner, output.is_stderr, output.bytes);
    std::lock_guard lock(mutex);
    auto found = run_of.find(runner);
    if (found != run_of.end()) record(runs[found->second]);
  }

  /// The runner's report of its binary's end, or of a start that failed.
  void take_end(RunnerChannel::RunnerId runner, const std::vector<std::string>& fields) {
    end_run(runner, [&fields](BinaryRun& run) {
      run.ended = Clock::now();
      run.out_at_end = run.out.size();
      if (fields[0] == kUnstarted)
        run.start_error = into_valid_utf8(fields[1]);
      else
        run.status = ExitStatus{fields[0] == kSignalled,
                                static_cast<int>(std::strtol(fields[1].c_str(), nullptr, 10))};
    });
  }

  /// A runner that hangs up before it reported its binary's end: killed
  /// with its run, or lost. Told to start its binary, it did not start it;
  /// with its binary started, how that ended is unknown. Either way the
  /// binary no longer counts as running.
  void take_hangup(RunnerChannel::RunnerId runner) {
    const Stage stage = stages[runner];
    if (stage != Stage::Running && stage != Stage::Started) return;
    end_run(runner, [told_to_start = stage == Stage::Running](BinaryRun& run) {
      run.runner_lost = true;
      if (told_to_start) run.start_error = "its test runner ended before it started the binary";
    });
  }

  void take_output(RunnerChannel::RunnerId runner, bool is_stderr, const std::string& bytes) {
    std::lock_guard lock(mutex);
    auto found = run_of.find(runner);
    if (found == run_of.end()) return;
    BinaryRun& run = runs[found->second];
    bytes_heard += bytes.size();
    if (bytes.size() >
        plan.output_cap - std::min(plan.output_cap, run.out.size() + run.err.size())) {
      if (!over_cap) over_cap = run.binary;
      return;
    }
    (is_stderr ? run.err : run.out) += bytes;
    std::string& pending = partial[{found->second, is_stderr}];
    const size_t pending_before = pending.size();
    pending += bytes;
    // Only the new bytes can end a line: a long line is not searched again
    // for each piece of it.
    size_t end_in_bytes = bytes.rfind('\n');
    if (end_in_bytes == std::string::npos) return;
    size_t last = pending_before + end_in_bytes;
    std::string_view whole = std::string_view(pending).substr(0, last + 1);
    if (!is_stderr) {
      const std::set<std::string>* names =
          plan.progress_names.empty() ? nullptr : &plan.progress_names;
      for (size_t start = 0; start < whole.size();) {
        size_t end = whole.find('\n', start);
        std::string_view line = whole.substr(start, line_content_end(whole, start, end) - start);
        if (is_libtest_progress_line(line, names)) {
          run.last_progress = Clock::now();
          break;
        }
        start = end + 1;
      }
    }
    // Handed on as they came, cut into lines when the sink takes them.
    if (!lines_unheard) lines.append(lines_within(whole, room_for_lines()));
    pending.erase(0, last + 1);
  }

  /// What `lines` can still take before the next hand-over.
  size_t room_for_lines() const { return kLinesHeld - std::min(kLinesHeld, lines.size()); }

  /// Ends the watch thread's waiting, for admission and for events.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    admitted.notify_all();
    channel->stop();
  }
};

BinaryRunWatch::BinaryRunWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<BinaryRunWatch>> BinaryRunWatch::start(BinaryRunPlan plan) {
  auto state = std::make_unique<State>();
  State* watched = state.get();
  // Only processes of the run's own tree are heard, judged as they connect.
  auto channel =
      platform::RunnerChannel::open([watched](int peer) { return watched->in_run_tree(peer); });
  if (!channel)
    return make_error("cannot open the test runner's channel: " + error_text(channel.error()));
  state->channel = std::move(*channel);
  for (const std::string& path : plan.executables)
    state->resolved.push_back(resolved_or_given(path, ""));
  plan.to_start.resize(plan.executables.size(), false);
  state->starts.assign(plan.executables.size(), 0);
  state->plan = std::move(plan);
  state->name_runners();
  state->runner_plan = state->plan_for_runner();
  if (std::optional<std::string> encoded = encode_runner_plan(state->runner_plan)) {
    // The runner asks about every program when the lists did not fit.
    state->runner_plan = *decode_runner_plan(*encoded);
    state->runner_plan_text = std::move(*encoded);
  } else {
    auto file =
        platform::PrivateFile::create("runner-plan", encode_whole_runner_plan(state->runner_plan));
    if (!file)
      return make_error("cannot hand tarnwick's test runner its plan: " + error_text(file.error()));
    state->runner_plan_text = std::string(kPlanFileMark) + file->path();
    state->plan_file = std::move(*file);
  }
  state->thread = std::thread([watched] { watched->watch(); });
  return std::unique_ptr<BinaryRunWatch>(new BinaryRunWatch(std::move(state)));
}

BinaryRunWatch::~BinaryRunWatch() {
  if (state_->thread.joinable()) {
    state_->stop();
    state_->thread.join();
  }
}

std::vector<std::pair<std::string, std::string>> BinaryRunWatch::cargo_variables() const {
  std::vector<std::pair<std::string, std::string>> variables;
  const BinaryRunPlan& plan = state_->plan;
  for (size_t i = 0; i < plan.targets.size(); ++i) {
    if (state_->slots[i] != Slot::Variable) continue;
    variables.emplace_back(plan.targets[i].variable,
                           fmt::format("{}", fmt::join(state_->runner_words[i], " ")));
  }
  variables.emplace_back(std::string(kPlanVariable), state_->runner_plan_text);
  return variables;
}

std::vector<std::string> BinaryRunWatch::cargo_config_args() const {
  std::vector<std::string> args;
  const BinaryRunPlan& plan = state_->plan;
  for (size_t i = 0; i < plan.targets.size(); ++i) {
    const std::vector<std::string>& words = state_->runner_words[i];
    std::string key = "target." + toml_string(plan.targets[i].triple) + ".runner=";
    if (state_->slots[i] == Slot::Variable) {
      std::vector<std::string> env = variable_for_processes(plan.targets[i]).config_args;
      args.insert(args.end(), env.begin(), env.end());
    } else if (state_->slots[i] == Slot::ConfigList) {
      std::vector<std::string> items;
      items.reserve(words.size());
      for (const std::string& word : words) items.push_back(toml_string(word));
      args.insert(args.end(), {"--config", fmt::format("{}[{}]", key, fmt::join(items, ", "))});
    } else if (state_->slots[i] == Slot::ConfigString) {
      args.insert(args.end(),
                  {"--config", key + toml_string(fmt::format("{}", fmt::join(words, " ")))});
    }
  }
  return args;
}

void BinaryRunWatch::admit_tree_of(int root) {
  {
    std::lock_guard lock(state_->mutex);
    state_->root = root;
  }
  state_->admitted.notify_all();
}

void BinaryRunWatch::forward_lines(const ProgressSink& sink) {
  std::string lines;
  const bool unheard = &sink == &null_sink();
  {
    std::lock_guard lock(state_->mutex);
    lines.swap(state_->lines);
    state_->lines_unheard = unheard;
  }
  if (unheard) return;
  lines = into_valid_utf8(std::move(lines));
  for (std::string_view line : split_lines(lines)) sink(line);
}

BinaryRunWatch::Moment BinaryRunWatch::moment() const {
  std::lock_guard lock(state_->mutex);
  Moment moment;
  moment.first_start = state_->first_start;
  moment.over_cap = state_->over_cap;
  moment.out_of_memory = state_->out_of_memory;
  moment.bytes_heard = state_->bytes_heard;
  for (size_t i = 0; i < state_->runs.size(); ++i) {
    const BinaryRun& run = state_->runs[i];
    if (run.ended || run.runner_lost) continue;
    moment.running = i;
    moment.started = run.started;
    moment.last_progress = run.last_progress;
  }
  return moment;
}

BinaryRunsSeen BinaryRunWatch::finish() {
  state_->stop();
  state_->thread.join();
  std::lock_guard lock(state_->mutex);
  // The last lines the binaries left unended still reach the sink.
  for (auto& [key, pending] : state_->partial)
    if (!pending.empty() && !state_->lines_unheard && pending.size() < state_->room_for_lines())
      append_line(state_->lines, pending);
  state_->partial.clear();
  BinaryRunsSeen seen = std::move(state_->seen);
  if (state_->broke_down) seen.faults.emplace_back(state_->broke_down);
  // The runner let these end without a word to us.
  for (const std::string& path : state_->plan.executables)
    if (state_->runner_plan.skips(path)) seen.skipped.push_back(path);
  for (BinaryRun& run : state_->runs) {
    run.err = into_valid_utf8(std::move(run.err));
    // Valid output, the usual case, is neither cut nor copied.
    if (valid_utf8_prefix(run.out) == run.out.size()) continue;
    size_t own = run.out_at_end.value_or(run.out.size());
    std::string before = into_valid_utf8(run.out.substr(0, own));
    std::string after = into_valid_utf8(run.out.substr(own));
    if (run.out_at_end) run.out_at_end = before.size();
    run.out = std::move(before) + after;
  }
  seen.runs = std::move(state_->runs);
  return seen;
}

}  // namespace tarnwick
