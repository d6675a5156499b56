#include "shell/application.hpp"

#include "online/background_presence.hpp"
#include "p2p/stop.hpp"
#include "platform/http_client.hpp"
#include "platform/stop_watchdog.hpp"

namespace djt::shell {

Application::Application(Folders folders, WindowHost* window)
    : runtime_(std::in_place),
      ctx_{*runtime_, events_, std::move(folders), asset_scope_, fs_scope_, window_slot_, paths_, p2p_, presence_},
      table_(build_command_table()) {
  window_slot_.set(window);
}

Application::~Application() { shutdown(); }

void Application::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  StopWatchdog watchdog("dj-tarsel", kStopBudget);
  online::end_background_presence(presence_);
  if (owns_process_) http::abort_all_requests();
  p2p::stop_peer_node(p2p_, kStopBudget / 2);
  runtime_->stop();
  // Destroys the tasks left (and the node and stores they hold) while the state lives.
  runtime_.reset();
}

}  // namespace djt::shell
