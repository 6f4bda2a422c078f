// A run's output at scale, with the real cargo: every line of a test that
// floods its output reaches the answer within about twice the answer's size
// of memory; more than the server may hold ends the call, not the server;
// probes that never stop writing fail their step within the call's time.

#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <fstream>

#include "base/json_text.h"
#include "base/quoted.h"
#include "base/text_lines.h"
#include "tools_e2e_support.h"

namespace tarnwick::e2e {
namespace {

using tarnwick::testing::TempCrate;
using tarnwick::testing::TempDir;

/// A crate whose one test starts a child that writes `bytes` of 17-byte
/// lines to the standard output it inherits: libtest does not capture it,
/// so cargo passes it through.
TempCrate flood_crate(const std::string& bytes) {
  return TempCrate("flood", {{"src/lib.rs", ""},
                             {"tests/flood.rs",
                              "#[test]\nfn floods() {\n"
                              "    let status = std::process::Command::new(\"sh\")\n"
                              "        .arg(\"-c\")\n"
                              "        .arg(\"yes 0123456789abcdef | head -c " +
                                  bytes +
                                  "\")\n"
                                  "        .status()\n        .unwrap();\n"
                                  "    assert!(status.success());\n}\n"}});
}

/// The output of a shell command, read whole.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[1 << 16];
    for (size_t n; (n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

/// A field of /proc/PID/status in bytes, 0 when absent.
size_t status_bytes(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

/// `line` up to libtest's time, which differs from run to run.
std::string_view before_time(std::string_view line) {
  return line.substr(0, line.find("; finished in "));
}

/// Where the answer's test-output records first differ from the records of
/// the lines `cargo test` printed (its blank lines are dropped); "" when
/// every line is there, in order.
std::string first_difference(const std::string& text, const std::string& printed) {
  constexpr std::string_view kPrefix = R"({"reason":"x-tarnwick-test-output","text":)";
  std::vector<std::string_view> shown;
  for (std::string_view line : split_lines(text))
    if (line.starts_with(kPrefix)) shown.push_back(line);
  size_t at = 0;
  std::string expected;
  for (std::string_view line : split_lines(printed)) {
    if (is_blank(line)) continue;
    expected.assign(kPrefix);
    append_json_string(expected, line);
    expected += '}';
    if (at >= shown.size()) return "the answer ends before " + expected;
    if (before_time(shown[at]) != before_time(expected))
      return "record " + std::to_string(at) + " is " + std::string(shown[at]) + ", not " + expected;
    ++at;
  }
  if (at != shown.size()) return "the answer has more records than cargo printed lines";
  return "";
}

TEST(OutputAtScale, EveryLineOfAFloodingTestWithinTwiceTheAnswerOfMemory) {
  TempCrate crate = flood_crate("30000000");
  auto printed_by = [&crate](const std::string& args) {
    return command_output("cd '" + crate.path() + "' && CARGO_NET_OFFLINE=true cargo test " + args +
                          " 2>/dev/null");
  };
  // test_filter runs the one binary that holds the test.
  for (auto [arguments, printed] :
       {std::pair{json{{"working_dir", crate.path()}}, printed_by("")},
        std::pair{json{{"working_dir", crate.path()}, {"test_filter", {{"pattern", "floods"}}}},
                  printed_by("--test flood")}}) {
    ASSERT_GT(printed.size(), 30'000'000u) << "cargo test did not run the flooding test";
    ToolServer server;
    CallAnswer answer = server.call("cargo_test", arguments);
    ASSERT_FALSE(answer.is_error()) << answer.text().substr(0, 2000);
    EXPECT_EQ(first_difference(answer.text(), printed), "") << arguments.dump();
    const size_t answer_size = answer.response.dump().size();
    const size_t peak = status_bytes(server.process().pid(), "VmHWM");
    EXPECT_GT(answer_size, 100'000'000u);
    EXPECT_LE(peak, 2 * answer_size)
        << arguments.dump() << ": peak " << peak << " bytes for an answer of " << answer_size;
  }
}

/// The server, started with its address space limited to `kib`.
ToolServer limited_server(const TempDir& dir, const std::string& kib) {
  dir.write("limited.sh", "#!/bin/sh\nulimit -v " + kib + "\nexec '" +
                              std::string(TARNWICK_SERVER_PATH) + "' \"$@\"\n");
  std::filesystem::permissions(dir / "limited.sh", std::filesystem::perms::owner_all);
  return ToolServer({{"RUST_BACKTRACE", "0"}}, {}, dir / "limited.sh");
}

bool answers_ping(ServerProcess& server) {
  server.write_line(R"({"jsonrpc":"2.0","id":"ping","method":"ping"})");
  std::optional<json> response = server.read_response(std::chrono::seconds(30));
  return response && response->value("id", json()) == "ping" && response->contains("result");
}

TEST(OutputAtScale, MoreThanTheServerMayHoldEndsTheCallNotTheServer) {
  TempCrate crate = flood_crate("3000000000");
  // Built beforehand: the calls' cargo only starts what is built.
  command_output("cd '" + crate.path() +
                 "' && CARGO_NET_OFFLINE=true cargo test --no-run 2>&1 >/dev/null");
  TempDir dir("tarnwick-limited");
  ToolServer server = limited_server(dir, "700000");
  const json base = {{"working_dir", crate.path()}};
  json filtered = base;
  filtered["test_filter"] = {{"pattern", "floods"}};
  json bisected = base;
  bisected["bisect"] = {{"group_timeout_secs", 120}};
  for (const json& arguments : {base, filtered, bisected}) {
    CallAnswer answer = server.call("cargo_test", arguments);
    EXPECT_TRUE(answer.is_error()) << arguments.dump();
    EXPECT_NE(answer.text().find("too large for the memory the server may use"), std::string::npos)
        << arguments.dump() << ": " << answer.text().substr(0, 2000);
    ASSERT_TRUE(answers_ping(server.process()))
        << "the server did not go on after " << arguments.dump();
  }
  EXPECT_TRUE(all_gone(descendants(server.process().pid()))) << "a flooding child was left";
}

/// A cargo that floods where `FLOOD` names the query (`-V`, `config`,
/// `metadata`), and is the real cargo otherwise.
void write_flooding_cargo(const TempDir& dir) {
  const std::string real(trim(command_output("command -v cargo")));
  dir.write("cargo",
            "#!/bin/sh\n"
            "for arg in \"$@\"; do\n"
            "  case \" $FLOOD \" in *\" $arg \"*) exec yes 'a line that never ends the answer' ;; "
            "esac\n"
            "done\n"
            "exec '" +
                real + "' \"$@\"\n");
  std::filesystem::permissions(dir / "cargo", std::filesystem::perms::owner_all);
}

TEST(OutputAtScale, FloodingProbesFailTheirStepsWithinTheCallsTime) {
  // A test binary of its own harness whose `--list` never stops.
  TempCrate crate("listed",
                  {{"src/lib.rs", "#[test]\nfn unit() {}\n"},
                   {"tests/listed.rs",
                    "use std::io::Write;\n"
                    "fn main() {\n"
                    "    if std::env::args().any(|a| a == \"--list\") {\n"
                    "        let mut out = std::io::stdout().lock();\n"
                    "        while out.write_all(b\"flooded: test\\n\").is_ok() {}\n"
                    "    }\n"
                    "}\n"}},
                  "[[test]]\nname = \"listed\"\nharness = false\n");
  command_output("cd '" + crate.path() +
                 "' && CARGO_NET_OFFLINE=true cargo test --no-run 2>&1 >/dev/null");
  TempDir dir("tarnwick-flood-cargo");
  write_flooding_cargo(dir);
  const int timeout_secs = 8;
  const json arguments = {{"working_dir", crate.path()},
                          {"timeout_secs", timeout_secs},
                          {"test_filter", {{"pattern", "."}}}};
  struct Case {
    std::string flood;
    std::string said;  // what the answer tells
  };
  for (const Case& c : {Case{"-V config metadata", "query of cargo's configuration"},
                        Case{"-V metadata", "the test listing failed: test binary"}}) {
    ToolServer server({{"CARGO", dir / "cargo"}, {"FLOOD", c.flood}, {"RUST_BACKTRACE", "0"}});
    auto start = std::chrono::steady_clock::now();
    CallAnswer answer = server.call("cargo_test", arguments);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(timeout_secs + 6)) << c.flood;
    EXPECT_TRUE(answer.is_error()) << c.flood;
    EXPECT_NE(answer.text().find(c.said), std::string::npos)
        << c.flood << ": " << answer.text().substr(0, 3000);
    EXPECT_NE(answer.text().find("wrote more than 16 MiB"), std::string::npos)
        << c.flood << ": " << answer.text().substr(0, 3000);
    EXPECT_LT(status_bytes(server.process().pid(), "VmHWM"), size_t{400} << 20) << c.flood;
    EXPECT_TRUE(all_gone(descendants(server.process().pid()))) << c.flood;
  }
}

}  // namespace
}  // namespace tarnwick::e2e
