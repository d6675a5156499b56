#include "platform/window_host.hpp"

#include <cstdio>
#include <cstdlib>

namespace djt {

// Called from a worker thread (the updater's quit): the other threads are still running, so
// the process ends without running destructors, as the menu's quit item does.
void NoWindow::request_quit() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace djt
