#pragma once
// Desktop mode on Linux: one GTK window hosting the interface in WebKitGTK, the tray item,
// the launcher badge, native dialogs and the in-process bridge. Single instance: a second
// launch shows the running window.
#include <memory>

#include "platform/expected.hpp"
#include "shell/application.hpp"

namespace djt::shell {

struct DesktopOptions {
  bool autostart = false;  // started by the login item: no window until asked for
};

class Desktop;
void destroy_desktop(Desktop* desktop);
struct DesktopDeleter {
  void operator()(Desktop* d) const { destroy_desktop(d); }
};
using DesktopHandle = std::unique_ptr<Desktop, DesktopDeleter>;

// Builds the GTK application (opens the display, claims the single-instance name). When
// another instance already runs, it is asked to show its window and `nullptr` is returned.
[[nodiscard]] Expected<DesktopHandle> build_desktop(Application& app, const DesktopOptions& options);

// Runs the event loop until the member quits. Returns the exit status.
int run_desktop(Desktop& desktop);

}  // namespace djt::shell
