#include "shell/console.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "shell/dispatcher.hpp"

namespace djt::shell {

int run_console(Application& app, std::istream& in, std::ostream& out) {
  boost::asio::io_context loop;
  auto guard = boost::asio::make_work_guard(loop);
  std::mutex out_mutex;
  auto write = [&](const Json& message) {
    const auto line = dump_json(message);
    std::lock_guard lock(out_mutex);
    out << line << '\n';
    out.flush();
  };

  Facilities facilities(app.context(), nullptr);
  Dispatcher dispatcher(
      app.context(), app.commands(), [&](std::function<void()> job) { boost::asio::post(loop, std::move(job)); },
      &facilities);
  bool input_ended = false;  // touched on the loop thread only
  auto maybe_finish = [&] {
    if (input_ended && dispatcher.outstanding() == 0) guard.reset(), loop.stop();
  };
  auto reply = [&](Json answer) {
    write(answer);
    boost::asio::post(loop, maybe_finish);
  };
  const int listener = app.events().attach([&](const std::string& name, const Json& payload) {
    write(event_message(name, payload));
  });

  std::thread reader([&] {
    std::string line;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      boost::asio::post(loop, [&, line] { dispatcher.dispatch_text(line, reply); });
    }
    boost::asio::post(loop, [&] {
      input_ended = true;
      maybe_finish();
    });
  });
  loop.run();
  reader.join();
  app.events().detach(listener);
  facilities.end_session(0);
  return 0;
}

}  // namespace djt::shell
