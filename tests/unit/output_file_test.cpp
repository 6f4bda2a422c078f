/*
 * Tests write_output_file_summary. Without a path the text itself is the answer. With a path the
 * full text goes to a file under the working directory, and the answer shrinks to the text's first
 * line, an output-file record giving bytes, lines and path, and the lines the keep rule picks.
 * TempDir gives each test its own directory, and the local wrapper opens that directory as a
 * WorkingDir. output_file_record and wrapped_texts pull the record and the wrapped `text` fields
 * back out of an answer, so the tests can check kept lines, line counts, error messages and paths
 * that leave the working directory.
 */
#include "exec/output_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/quoted.h"
#include "base/text_lines.h"
#include "cargo_fixture.h"
#include "exec/records.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::cargo_fixture;
using testing::line_shape;
using testing::read_fixture_file;

/// A fresh working directory, removed again at the end of the test.
struct TempDir {
  // mkdtemp fills in the X's in place and creates the directory under that unique name, which is
  // why the pattern is a writable std::string passed by data().
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tarnwick-output-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

// The argv that build_diagnostics_result and build_run_result record for the invocation.
const std::vector<std::string> kArgs = {"test", "--message-format=json"};

/// The summary with the working directory named by path, opened at once as
/// the call's front end does.
Result<std::string> write_output_file_summary(std::string text,
                                              const std::optional<std::string>& output_path,
                                              const std::string& dir, bool test_markers) {
  // The qualified name reaches the library overload that takes an opened WorkingDir; unqualified
  // lookup would stop at this same-named wrapper.
  return tarnwick::write_output_file_summary(std::move(text), output_path,
                                             platform::WorkingDir::open(dir), test_markers);
}

json output_file_record(const std::string& summary) {
  return json::parse(split_lines(summary).at(1));
}

/// The `text` of every wrapped line of the condensed answer.
std::vector<std::string> wrapped_texts(const std::string& summary) {
  std::vector<std::string> texts;
  // Lines that fail to parse and x-tarnwick-stderr wrappers, which also carry a `text`, are passed
  // over, so only the kept output wrappers are collected.
  for (std::string_view line : split_lines(summary)) {
    std::optional<json> value = parse_json_line(line);
    if (value && value->is_object() && value->contains("text") &&
        line_shape(line) != "x-tarnwick-stderr")
      texts.push_back((*value)["text"].get<std::string>());
  }
  return texts;
}

TEST(OutputFile, WithoutPathTheTextIsTheAnswer) {
  Result<std::string> answer =
      write_output_file_summary("a\nb", std::nullopt, std::string("/nonexistent"), true);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "a\nb");
}

TEST(OutputFile, CheckFailureKeepsErrorsAndStatus) {
  TempDir dir;
  fs::create_directory(fs::path(dir.path) / "out");
  // The check_error fixture builds a 9-line result, as the record's line count below asserts.
  std::string full = build_diagnostics_result(cargo_fixture("check_error"), kArgs, dir.path);
  Result<std::string> answer =
      write_output_file_summary(full, std::string("out/check.jsonl"), dir.path, false);
  ASSERT_TRUE(answer.ok()) << error_text(answer.error());

  std::string path = dir.path + "/out/check.jsonl";
  EXPECT_EQ(read_fixture_file(path), full);
  json record = output_file_record(*answer);
  EXPECT_EQ(record, json({{"bytes", full.size()},
                          {"lines", 9},
                          {"path", path},
                          {"reason", "x-tarnwick-output-file"}}));

  std::vector<std::string_view> lines = split_lines(*answer);
  EXPECT_EQ(lines[0], split_lines(full)[0]);
  std::vector<std::string> shapes;
  // Shapes from index 2 skip the copied first line and the record, leaving only what the keep rule
  // chose, in the text's order.
  for (size_t i = 2; i < lines.size(); ++i) shapes.push_back(line_shape(lines[i]));
  EXPECT_EQ(shapes, (std::vector<std::string>{"compiler-message:error", "build-finished",
                                              R"({"status":"error","exit_code":101})",
                                              "x-tarnwick-stderr"}));
  // The answer ends with a line feed after its last JSON line.
  EXPECT_TRUE(answer->ends_with("}\n"));
  // The kept lines are the full text's own bytes.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 1) continue;  // the output-file record is the answer's own
    EXPECT_NE(full.find(lines[i]), std::string::npos) << lines[i];
  }
}

TEST(OutputFile, TestRunsKeepOnlyMarkerLines) {
  TempDir dir;
  // test_mixed runs two binaries; of its output only the running lines, the failing test's line,
  // the failures sections, the panic message and the result lines survive, giving 9 texts.
  std::string mixed = build_run_result(cargo_fixture("test_mixed"), kArgs, dir.path);
  Result<std::string> answer =
      write_output_file_summary(mixed, std::string("mixed.txt"), dir.path, true);
  ASSERT_TRUE(answer.ok());
  std::vector<std::string> texts = wrapped_texts(*answer);
  ASSERT_EQ(texts.size(), 9u);
  EXPECT_EQ(texts[0], "running 4 tests");
  EXPECT_EQ(texts[1], "test tests::fails ... FAILED");
  EXPECT_EQ(texts[2], "failures:");
  EXPECT_EQ(texts[3], "---- tests::fails stdout ----");
  EXPECT_TRUE(texts[4].find("panicked at src/lib.rs") != std::string::npos);
  EXPECT_EQ(texts[5], "failures:");
  EXPECT_TRUE(texts[6].starts_with("test result: FAILED. 2 passed; 1 failed; 1 ignored"));
  EXPECT_EQ(texts[7], "running 1 test");
  EXPECT_TRUE(texts[8].starts_with("test result: ok. 1 passed"));
  EXPECT_TRUE(answer->find(R"({"status":"error","exit_code":101})") != std::string::npos);
  // `lines` counts the full text written to the file, not the shorter answer.
  EXPECT_EQ(output_file_record(*answer)["lines"], split_lines(mixed).size());

  std::string pass = build_run_result(cargo_fixture("test_pass"), kArgs, dir.path);
  answer = write_output_file_summary(pass, std::string("pass.txt"), dir.path, true);
  ASSERT_TRUE(answer.ok());
  texts = wrapped_texts(*answer);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "running 2 tests");
  EXPECT_EQ(texts[2], "running 1 test");
  // A passing test's name never reaches the answer when test markers are on.
  EXPECT_EQ(answer->find("tests::doubles"), std::string::npos);

  // Without test markers the same wrappers all stay in the file.
  answer = write_output_file_summary(mixed, std::string("mixed.txt"), dir.path, false);
  ASSERT_TRUE(answer.ok());
  // With test markers off, no wrapped output line survives into the answer.
  EXPECT_TRUE(wrapped_texts(*answer).empty());
  EXPECT_EQ(read_fixture_file(dir.path + "/mixed.txt"), mixed);
}

std::string wrap(const char* reason, const std::string& text) {
  return to_json_text(json{{"reason", reason}, {"text", text}});
}

TEST(OutputFile, KeepRule) {
  TempDir dir;
  // Nextest lines are kept by their leading status word: FAIL followed by a timing, SLOW, TIMEOUT,
  // Starting or a STDERR header. PASS, FAILED and a bare FAIL are not. A compiler message is kept
  // only when its message is an object whose level starts with "error". A non-string text or
  // reason, an array, plain text and an empty line are all dropped.
  const std::vector<std::pair<std::string, bool>> lines = {
      {wrap("x-tarnwick-nextest-output", "    FAIL [   0.002s] crate tests::broken"), true},
      {wrap("x-tarnwick-nextest-output", "FAILED tests::x"), false},
      {wrap("x-tarnwick-nextest-output", "FAIL"), false},
      {wrap("x-tarnwick-nextest-output", "SLOW [> 60.000s] crate t"), true},
      {wrap("x-tarnwick-nextest-output", "TIMEOUT [ 5.0s] t"), true},
      {wrap("x-tarnwick-nextest-output", "PASS [   0.001s] crate t"), false},
      {wrap("x-tarnwick-nextest-output", "Starting 3 tests across 1 binary"), true},
      {wrap("x-tarnwick-nextest-output", "--- STDERR:              crate t ---"), true},
      {wrap("x-tarnwick-test-output", "note: run with `RUST_BACKTRACE=1`"), true},
      {wrap("x-tarnwick-test-output", "test t ... ok"), false},
      {R"({"reason":"x-tarnwick-test-output","text":7})", false},
      {R"({"reason":"compiler-message","message":{"level":"error: internal compiler error"}})",
       true},
      {R"({"reason":"compiler-message","message":{"level":"warning"}})", false},
      {R"({"reason":"compiler-message","message":"error"})", false},
      {R"({"reason":"x-tarnwick-test-filter-summary","matched":2})", true},
      {R"({"reason":"x-tarnwick-test-filter-discovery"})", true},
      {R"({"reason":"x-tarnwick-note","text":"build succeeded"})", false},
      {R"({"status":"error"})", true},
      {R"({"reason":7})", false},
      {R"(["status"])", false},
      {"plain text", false},
      {"", false},
  };
  // The invocation line comes first so that the table's lines start at the answer's third line,
  // where the tail is read.
  std::string full = R"({"argv":[],"cwd":".","reason":"x-tarnwick-invocation"})";
  std::string expected_tail;
  for (const auto& [line, kept] : lines) {
    full += "\n" + line;
    if (kept) expected_tail += line + "\n";
  }
  Result<std::string> answer =
      write_output_file_summary(full, std::string("keep.txt"), dir.path, true);
  ASSERT_TRUE(answer.ok());
  std::vector<std::string_view> answer_lines = split_lines(*answer);
  std::string tail;
  // Index 2 skips the copied first line and the output-file record.
  for (size_t i = 2; i < answer_lines.size(); ++i) tail += std::string(answer_lines[i]) + "\n";
  EXPECT_EQ(tail, expected_tail);
}

TEST(OutputFile, LineCountsAndEmptyText) {
  TempDir dir;
  // A final line feed adds no line: "a\nb\n" counts 2, and "a\r\n\n" also counts 2, its CRLF
  // ending one line.
  for (const auto& [text, count] : std::vector<std::pair<std::string, int>>{
           {"a\nb", 2}, {"a\nb\n", 2}, {"a\r\n\n", 2}, {"", 0}}) {
    Result<std::string> answer =
        write_output_file_summary(text, std::string("n.txt"), dir.path, false);
    ASSERT_TRUE(answer.ok());
    json record =
        json::parse(text.empty() ? split_lines(*answer).at(0) : split_lines(*answer).at(1));
    EXPECT_EQ(record["lines"], count) << quoted(text);
    EXPECT_EQ(record["bytes"], text.size());
  }
  Result<std::string> empty = write_output_file_summary("", std::string("n.txt"), dir.path, false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(split_lines(*empty).size(), 1u);  // only the output-file record
}

// A write that fails says which file and why, as the check before the run does.
TEST(OutputFile, WriteFailuresNameTheFileAndTheCause) {
  TempDir dir;
  const std::string parent = "output_path parent directory does not exist or is not a directory: ";
  Result<std::string> missing =
      write_output_file_summary("x", std::string("dir.txt"), dir.path + "/gone", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(error_text(missing.error()), parent + dir.path + "/gone");
  std::ofstream(fs::path(dir.path) / "plain") << "file";
  Result<std::string> not_folder =
      write_output_file_summary("x", std::string("plain/dir.txt"), dir.path, false);
  ASSERT_FALSE(not_folder.ok());
  EXPECT_EQ(error_text(not_folder.error()), parent + dir.path + "/plain");

  fs::create_directory(fs::path(dir.path) / "sub");
  Result<std::string> directory =
      write_output_file_summary("x", std::string("sub"), dir.path, false);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(error_text(directory.error()),
            "output_path must name a file, not a directory: " + dir.path + "/sub");

  // A NUL would cut the name short and write to another file.
  Result<std::string> nul = write_output_file_summary("x", std::string("o\0x", 3), dir.path, false);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(error_text(nul.error()), "output_path was not written: " + dir.path + "/o" +
                                         std::string("\0x", 2) +
                                         ": Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(fs::path(dir.path) / "o"));
}

TEST(OutputFile, NeverWritesOutsideTheWorkingDirectory) {
  TempDir dir;
  fs::create_directory(fs::path(dir.path) / "inner");
  std::string outside = dir.path + "/escaped.txt";
  // An absolute path outside, a climb through inner/.. and a bare ".." are each refused as a
  // MessageError, and no file appears outside.
  for (const std::string& path :
       {outside, std::string("inner/../../escaped.txt"), std::string("..")}) {
    Result<std::string> answer = write_output_file_summary("x", path, dir.path + "/inner", false);
    ASSERT_FALSE(answer.ok()) << path;
    EXPECT_TRUE(is_error_kind<MessageError>(answer.error()));
  }
  EXPECT_FALSE(fs::exists(outside));
  // Refused even though a..b/../c would resolve to c inside the directory.
  EXPECT_FALSE(write_output_file_summary("x", std::string("./a..b/../c"), dir.path, false).ok());
  // Names that merely contain dots stay allowed.
  EXPECT_TRUE(write_output_file_summary("x", std::string("./..x"), dir.path, false).ok());

  // With no directory the name is returned as given; with one, exactly one slash joins them
  // whether or not the directory ends in a slash.
  EXPECT_EQ(output_file_path("o.txt", std::nullopt), "o.txt");
  EXPECT_EQ(output_file_path("o.txt", std::string("/w/")), "/w/o.txt");
  EXPECT_EQ(output_file_path("o.txt", std::string("/w")), "/w/o.txt");
}

}  // namespace
}  // namespace tarnwick
