#pragma once
#include <iosfwd>

#include "shell/application.hpp"

namespace djt::shell {

// The bridge as JSON lines: one request per input line, one answer or event per output
// line. At end of input it waits for every outstanding request; at SIGINT or SIGTERM it
// stops at once. Either way it then stops the application in order and returns 0.
int run_console(Application& app, std::istream& in, std::ostream& out);

}  // namespace djt::shell
