#include "platform/window_host.hpp"

#include <cstdlib>

namespace djt {

void NoWindow::request_quit() { std::exit(0); }

}  // namespace djt
