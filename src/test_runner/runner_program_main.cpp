// The test runner as a program of its own, beside the server.
#include "test_runner/runner_program.h"

int main(int argc, char** argv) { return tarnwick::run_test_runner(argc, argv); }
