/*
 * Helpers for end-to-end tests that drive the tool server over JSON-RPC lines and inspect the
 * Linux process tree through /proc. ToolServer wraps a ServerProcess with cargo kept offline: send
 * writes a tools/call with a rising id, and receive gathers the notifications that arrive before
 * the response. CallAnswer splits the first content item's text into lines and JSON records,
 * selected by their "reason". Free functions pull summaries, culprits and libtest outcomes from
 * those records, or from cargo run directly through a shell. The process helpers build a parent
 * map from /proc/PID/stat and poll until a named program appears or a whole tree has exited.
 */
#include "tools_e2e_support.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace tarnwick::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A vanished process leaves the stream failed and the returned text empty.
std::string read_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  return text;
}

/// The fields after the command name in /proc/PID/stat (state first).
std::vector<std::string> stat_fields(const std::string& stat) {
  std::vector<std::string> fields;
  // The command name may itself hold ')' or spaces, so the last ')' ends it; "7 (a) b) S 1" gives
  // fields "S", "1".
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  while (rest >> field) fields.push_back(field);
  return fields;
}

ServerOptions offline_server(std::vector<std::pair<std::string, std::optional<std::string>>> env,
                             std::vector<std::string> args, std::string executable) {
  ServerOptions options;
  options.executable = std::move(executable);
  options.args = std::move(args);
  // The caller's pairs follow this entry in their given order.
  options.env = {{"CARGO_NET_OFFLINE", "true"}};
  options.env.insert(options.env.end(), env.begin(), env.end());
  return options;
}

}  // namespace

ToolServer server_in_mode(bool per_test,
                          std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  // Added after the caller's pairs, so it comes last.
  env.emplace_back("RUST_BACKTRACE", "0");
  return ToolServer(env, {per_test ? "--per-test-execution=true" : "--per-test-execution=false"});
}

json summary_of(const CallAnswer& answer) {
  std::vector<json> summaries = answer.records_with("x-tarnwick-test-filter-summary");
  // Returns a null json when no summary record exists; names_under accepts that.
  return summaries.empty() ? json() : summaries.front();
}

json names_under(const json& summary, const char* key) {
  json names = json::array();
  // A null summary or an absent key gives an empty array instead of throwing.
  if (!summary.is_object() || !summary.contains(key)) return names;
  // Each element of summary[key] is one binary's object; its "tests" names are concatenated in
  // binary order.
  for (const json& binary : summary[key])
    for (const json& name : binary["tests"]) names.push_back(name);
  return names;
}

std::vector<std::string> culprits_of(const CallAnswer& answer) {
  std::vector<std::string> out;
  for (const json& culprit : answer.records_with("x-tarnwick-bisect-culprit"))
    out.push_back(culprit["test"].get<std::string>() + " " +
                  culprit["classification"].get<std::string>());
  return out;
}

DirectCargo run_cargo_directly(const std::string& dir, const std::string& args,
                               const std::string& env) {
  // `args` and `env` are pasted unquoted, so the shell splits them into words; that is how `env`
  // carries several NAME=VALUE assignments. 2>&1 merges stderr into the captured output.
  std::string command = "cd '" + dir + "' && env RUST_BACKTRACE=0 CARGO_NET_OFFLINE=true " + env +
                        " cargo " + args + " 2>&1";
  DirectCargo run;
  FILE* pipe = ::popen(command.c_str(), "r");
  // If popen fails, exit_code stays -1 and output stays empty.
  if (!pipe) return run;
  char buffer[4096];
  for (size_t n; (n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  int status = ::pclose(pipe);
  // A run ended by a signal also reports -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::map<std::string, std::string> libtest_results(const std::string& text) {
  std::map<std::string, std::string> results;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("test ")) continue;
    // Searching from the end splits at the last " ... ", even when a test name contains one.
    size_t dots = line.rfind(" ... ");
    if (dots == std::string::npos) continue;
    std::string outcome = line.substr(dots + 5);
    // "ignored, reason" collapses to "ignored"; any other outcome is dropped below.
    if (outcome.starts_with("ignored")) outcome = "ignored";
    if (outcome == "ok" || outcome == "FAILED" || outcome == "ignored")
      results[line.substr(5, dots - 5)] = outcome;
  }
  return results;
}

std::map<std::string, std::string> answer_results(const CallAnswer& answer) {
  std::string lines;
  // The text of each output record is rejoined into lines, so the answer parses exactly like
  // direct cargo output.
  for (const json& record : answer.records())
    if (record.is_object() && record.value("reason", "") == "x-tarnwick-test-output")
      lines += record["text"].get<std::string>() + "\n";
  return libtest_results(lines);
}

std::vector<std::string> CallAnswer::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<json> CallAnswer::records() const {
  std::vector<json> out;
  for (const std::string& line : lines()) {
    // With exceptions off, a line that is not JSON comes back discarded instead of throwing.
    json value = json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

std::vector<json> CallAnswer::records_with(const std::string& reason) const {
  std::vector<json> out;
  // The temporary vector lives for the whole loop, so moving its elements out is allowed.
  for (json& record : records())
    if (record.is_object() && record.value("reason", "") == reason)
      out.push_back(std::move(record));
  return out;
}

std::vector<std::string> CallAnswer::log_lines() const {
  std::vector<std::string> out;
  for (const json& note : notifications)
    if (note.value("method", "") == "notifications/message")
      out.push_back(note["params"]["data"].get<std::string>());
  return out;
}

std::vector<json> CallAnswer::progress() const {
  std::vector<json> out;
  for (const json& note : notifications)
    if (note.value("method", "") == "notifications/progress") out.push_back(note["params"]);
  return out;
}

ToolServer::ToolServer(std::vector<std::pair<std::string, std::optional<std::string>>> env,
                       std::vector<std::string> args, std::string executable)
    : server_(offline_server(std::move(env), std::move(args), std::move(executable))) {
  // EXPECT rather than ASSERT, because a constructor cannot return from the test.
  EXPECT_TRUE(server_.started());
  server_.skip_startup_lines();
}

void ToolServer::send(const std::string& tool, const json& arguments, std::optional<json> meta) {
  json params = {{"name", tool}, {"arguments", arguments}};
  if (meta) params["_meta"] = *meta;
  json request = {
      {"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", "tools/call"}, {"params", params}};
  server_.write_line(request.dump());
}

CallAnswer ToolServer::receive(std::chrono::milliseconds timeout) {
  CallAnswer answer;
  std::optional<json> response = server_.read_response(timeout, &answer.notifications);
  EXPECT_TRUE(response.has_value()) << "no response in time";
  answer.response = response.value_or(json{{"result", {{"content", {{{"text", ""}}}}}}});
  return answer;
}

CallAnswer ToolServer::call(const std::string& tool, const json& arguments,
                            std::optional<json> meta) {
  send(tool, arguments, std::move(meta));
  return receive();
}

CallAnswer ToolServer::cancel(int id, std::chrono::milliseconds& took) {
  auto cancelled_at = std::chrono::steady_clock::now();
  // A notification has no id and gets no reply of its own; the next response read is the cancelled
  // request's answer.
  server_.write_line(json{
      {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}
                         .dump());
  CallAnswer answer = receive(std::chrono::seconds(10));
  took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               cancelled_at);
  return answer;
}

std::set<int> descendants(int root) {
  std::map<int, std::vector<int>> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      // Skips non-numeric entries such as "self"; `end` reaches the terminator only when the whole
      // name is digits.
      if (*end != '\0' || pid <= 0) continue;
      std::vector<std::string> fields = stat_fields(read_stat(static_cast<int>(pid)));
      // fields[1] is the parent pid. A process that exited after readdir yields no fields and is
      // skipped.
      if (fields.size() > 1) children[std::stoi(fields[1])].push_back(static_cast<int>(pid));
    }
    ::closedir(proc);
  }
  std::set<int> found;
  std::vector<int> todo = {root};
  while (!todo.empty()) {
    int pid = todo.back();
    todo.pop_back();
    // The insert check stops any pid from being visited twice. `root` itself is never added.
    for (int child : children[pid])
      if (found.insert(child).second) todo.push_back(child);
  }
  return found;
}

std::string process_name(int pid) {
  std::string stat = read_stat(pid);
  // The name lies between the first '(' and the last ')'.
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return "";
  return stat.substr(open + 1, close - open - 1);
}

bool process_gone(int pid) {
  std::vector<std::string> fields = stat_fields(read_stat(pid));
  // No stat entry means gone. "Z" (zombie) and "X" (dead) count as gone too.
  return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

std::set<int> tree_once_running(int root, const std::string& prefix) {
  auto deadline = Clock::now() + std::chrono::seconds(180);
  while (Clock::now() < deadline) {
    std::set<int> tree = descendants(root);
    for (int pid : tree)
      if (process_name(pid).starts_with(prefix)) return tree;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

bool all_gone(std::set<int> tree, std::chrono::seconds within) {
  auto deadline = Clock::now() + within;
  while (!tree.empty() && Clock::now() < deadline) {
    // `tree` is a copy, so pruning it leaves the caller's set untouched.
    std::erase_if(tree, [](int pid) { return process_gone(pid); });
    // The sleep is skipped once the set is empty, so success returns at once.
    if (!tree.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return tree.empty();
}

}  // namespace tarnwick::e2e
