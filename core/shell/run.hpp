#pragma once

namespace djt::shell {

// The whole program: picks the mode from the command line and runs it.
int run(int argc, char** argv);

}  // namespace djt::shell
