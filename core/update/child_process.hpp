#pragma once
// Child processes started with an argument list (no shell reads the arguments).
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace djt::update {

// Runs the program and waits; the exit status, or the text of why it could not start.
// Standard input and output go to /dev/null so a tool never writes into the bridge.
[[nodiscard]] Expected<int> run_and_wait(const std::vector<std::string>& argv);

// Runs the program and waits, keeping what it writes to standard output. Output beyond
// `max_output` bytes stops the program and marks the result truncated.
struct Captured {
  int status = 0;
  std::string output;
  bool truncated = false;
};
[[nodiscard]] Expected<Captured> run_and_capture(const std::vector<std::string>& argv, std::size_t max_output);

// Starts the program in its own session with its standard streams on /dev/null and does not
// wait for it, so it outlives this process.
[[nodiscard]] Expected<pid_t> start_detached(const std::vector<std::string>& argv);

}  // namespace djt::update
