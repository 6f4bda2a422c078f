#pragma once
/// tarnwick's test runner: the small program cargo starts in place of each
/// test binary of test selection and bisection, named as the target's runner
/// on cargo's command line or in its runner variable. A binary of the build that the run does not
/// start ends at once; about one the run may start it asks the server over a private channel, and
/// when told to, starts it (through the user's own runner, when cargo would have used one) with
/// output pipes the server reads apart from everything else, reports how it ended and then ends the
/// same way, so that cargo's verdict stays the binary's own. Any other program it is given (a build
/// script's helper, a binary of another crate) it becomes at once, as cargo would have started it
/// without the server. Every program gets the environment and the descriptors cargo gave the
/// runner, the variables the server set put back as the user had them; the runner's plan says which
/// (see runner_plan.h).
///
/// Kept free of the server's libraries, so that the program can be linked
/// statically and starts fast: cargo starts it for every test binary of a
/// run, those the server lets end at once included. Its system calls are in
/// platform/runner_process.h.

namespace tarnwick {

/// The runner's whole life. `argv` is the program, the mode word, the
/// channel's address, the target's index, then the program to start and
/// its arguments. Returns the exit code to end with; when the binary died of a
/// signal, the runner raises that signal instead of returning.
int run_test_runner(int argc, char** argv);

}  // namespace tarnwick
