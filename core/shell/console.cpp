#include "shell/console.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "shell/dispatcher.hpp"

namespace djt::shell {
namespace {

// What the input reader hands its lines to. The reader may still be blocked on its input
// when the console stops; from then on it drops what it reads.
struct Inbox {
  std::mutex mutex;
  boost::asio::io_context* loop = nullptr;  // null once the console stopped

  void post(std::function<void()> job) {
    std::lock_guard lock(mutex);
    if (loop) boost::asio::post(*loop, std::move(job));
  }
  void close() {
    std::lock_guard lock(mutex);
    loop = nullptr;
  }
};

}  // namespace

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

  // SIGINT and SIGTERM stop at once, without waiting for the requests still running.
  boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) loop.stop();
  });

  auto inbox = std::make_shared<Inbox>();
  inbox->loop = &loop;
  std::thread reader([inbox, &in, &dispatcher, &reply, &input_ended, &maybe_finish] {
    std::string line;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      inbox->post([&dispatcher, &reply, line] { dispatcher.dispatch_text(line, reply); });
    }
    inbox->post([&input_ended, &maybe_finish] {
      input_ended = true;
      maybe_finish();
    });
  });
  loop.run();
  inbox->close();
  // At the end of input the reader is done; after a signal it may wait on input for ever.
  if (input_ended) reader.join();
  else reader.detach();
  facilities.end_session(0);
  app.shutdown();
  app.events().detach(listener);
  return 0;
}

}  // namespace djt::shell
