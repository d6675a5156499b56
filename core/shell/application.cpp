#include "shell/application.hpp"

namespace djt::shell {

Application::Application(Folders folders, WindowHost* window)
    : ctx_{runtime_, events_, std::move(folders), asset_scope_, fs_scope_, window_slot_, p2p_, presence_},
      table_(build_command_table()) {
  window_slot_.set(window);
}

Application::~Application() { runtime_.stop(); }

}  // namespace djt::shell
