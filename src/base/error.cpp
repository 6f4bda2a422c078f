/*
 * Turns each `Error` alternative into text two ways through `std::visit`. `TextVisitor` gives the
 * message shown to the client; `DebugVisitor` gives a struct-like diagnostic form. Durations in
 * that form go through `debug_duration`, which picks the unit from the size of the value and trims
 * trailing zeros from its fraction.
 */
#include "base/error.h"

#include <fmt/format.h>

#include "base/quoted.h"

namespace tarnwick {
namespace {

/// A duration in the usual debug form: "1.5s", "250ms", "0ns".
std::string debug_duration(Duration d) {
  // Example: 1 s and 500000000 ns formats the nanoseconds as nine digits, "500000000", trims them
  // to "5" and gives "1.5s".
  if (d.secs > 0) {
    if (d.nanos == 0) return fmt::format("{}s", d.secs);
    std::string frac = fmt::format("{:09}", d.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}s", d.secs, frac);
  }
  // Below a second: 250000000 ns gives "250ms", and 1234567 ns gives 1 ms with rest "234567", so
  // "1.234567ms".
  if (d.nanos >= 1'000'000) {
    uint32_t ms = d.nanos / 1'000'000, rest = d.nanos % 1'000'000;
    if (rest == 0) return fmt::format("{}ms", ms);
    std::string frac = fmt::format("{:06}", rest);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}ms", ms, frac);
  }
  // Example: 1500 ns is 1 µs with rest "500", trimmed to "1.5µs".
  if (d.nanos >= 1'000) {
    uint32_t us = d.nanos / 1'000, rest = d.nanos % 1'000;
    if (rest == 0) return fmt::format("{}µs", us);
    std::string frac = fmt::format("{:03}", rest);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}µs", us, frac);
  }
  // Anything under a microsecond, zero included, as in "0ns".
  return fmt::format("{}ns", d.nanos);
}

struct TextVisitor {
  std::string operator()(const MessageError& e) const { return e.message; }
  std::string operator()(const TimeoutError& e) const {
    return fmt::format(
        "Operation timed out after {} seconds; cargo subprocess and all of its descendants were "
        "terminated.",
        format_secs_3(e.elapsed));
  }
  std::string operator()(const PhaseTimeoutError& e) const {
    return fmt::format(
        "Operation timed out after {} seconds during the {} phase; cargo subprocess and all of its "
        "descendants were terminated. The {} phase exceeded its timeout_secs budget (each phase is "
        "timed independently, so build time is excluded from the test execution budget).",
        format_secs_3(e.elapsed), e.phase, e.phase);
  }
  std::string operator()(const CancelledError&) const {
    return "Operation cancelled by client request.";
  }
  std::string operator()(const IoError& e) const { return e.text; }
  std::string operator()(const OutOfMemoryError& e) const {
    // A count of nothing read says nothing worth telling.
    std::string read = e.bytes_read.value_or(0) > 0
                           ? fmt::format(" after reading {} bytes of it", *e.bytes_read)
                           : std::string();
    // `read` is either empty or the byte count clause, and it lands just before the first period.
    return fmt::format(
        "the output was too large for the memory the server may use: it ran out of memory{}. "
        "The call was stopped and its processes ended; the server goes on. Run less at once (a "
        "test name, a package) or make the run write less.",
        read);
  }
};

struct DebugVisitor {
  // The message is quoted, so the debug form shows it as a string literal.
  std::string operator()(const MessageError& e) const { return quoted(e.message); }
  std::string operator()(const TimeoutError& e) const {
    return fmt::format("TimeoutError {{ elapsed: {} }}", debug_duration(e.elapsed));
  }
  std::string operator()(const PhaseTimeoutError& e) const {
    return fmt::format("PhaseTimeoutError {{ elapsed: {}, phase: {} }}", debug_duration(e.elapsed),
                       quoted(e.phase));
  }
  std::string operator()(const CancelledError&) const { return "CancelledError"; }
  std::string operator()(const IoError& e) const {
    return fmt::format("Os {{ code: {}, message: {} }}", e.code, quoted(e.text));
  }
  std::string operator()(const OutOfMemoryError& e) const {
    // Unlike the display text, a known count of 0 is shown here; only an unknown count omits the
    // field.
    return e.bytes_read ? fmt::format("OutOfMemory {{ bytes_read: {} }}", *e.bytes_read)
                        : std::string("OutOfMemory");
  }
};

}  // namespace

// Both functions visit every alternative of `Error`, so a new alternative needs an overload in
// each visitor.
std::string error_text(const Error& error) { return std::visit(TextVisitor{}, error); }
std::string error_debug_text(const Error& error) { return std::visit(DebugVisitor{}, error); }

}  // namespace tarnwick
