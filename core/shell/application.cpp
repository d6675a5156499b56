#include "shell/application.hpp"

namespace djt::shell {

Application::Application(Folders folders, WindowHost* window)
    : ctx_{runtime_, events_, std::move(folders), asset_scope_, fs_scope_,
           window != nullptr ? *window : static_cast<WindowHost&>(no_window_), p2p_, presence_},
      table_(build_command_table()) {}

Application::~Application() { runtime_.stop(); }

}  // namespace djt::shell
