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

// Starts the program in its own session with its standard streams on /dev/null and does not
// wait for it, so it outlives this process.
[[nodiscard]] Expected<pid_t> start_detached(const std::vector<std::string>& argv);

}  // namespace djt::update
