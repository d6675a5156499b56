#include "shell/serve.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <thread>

using namespace djt::shell;
using djt::Json;

namespace {

// Stands in for stdout while the server runs: the test waits for the URL line it prints.
class LineCapture : public std::streambuf {
 public:
  std::string wait_line() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return text_.find('\n') != std::string::npos; });
    return text_.substr(0, text_.find('\n'));
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mutex_);
      text_.push_back(static_cast<char>(c));
      changed_.notify_all();
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    changed_.notify_all();
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

constexpr int kEvents = 400;

djt::Folders temp_folders() {
  djt::Folders f;
  f.home = f.data = f.config = f.cache = std::filesystem::temp_directory_path() / "djt-serve-test";
  return f;
}

}  // namespace

TEST(Serve, ListenAddressIsLoopbackOnly) {
  EXPECT_EQ(*parse_listen_address("127.0.0.1:8080"), 8080);
  EXPECT_EQ(*parse_listen_address("localhost:0"), 0);
  for (const char* bad : {"0.0.0.0:80", "192.168.1.2:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1:8a"})
    EXPECT_FALSE(parse_listen_address(bad).ok()) << bad;
}

TEST(Serve, GateChecksHostOriginAndToken) {
  const RequestGate gate{4321, "abc123"};
  EXPECT_TRUE(gate.host_ok("127.0.0.1:4321"));
  EXPECT_TRUE(gate.host_ok("localhost:4321"));
  EXPECT_FALSE(gate.host_ok("evil.example:4321")) << "DNS rebinding";
  EXPECT_FALSE(gate.host_ok("127.0.0.1:4322"));
  EXPECT_TRUE(gate.origin_ok(""));
  EXPECT_TRUE(gate.origin_ok("http://127.0.0.1:4321"));
  EXPECT_FALSE(gate.origin_ok("http://evil.example"));
  EXPECT_FALSE(gate.origin_ok("null"));
  EXPECT_TRUE(gate.cookie_ok("a=b; djt_session=abc123"));
  EXPECT_FALSE(gate.cookie_ok("djt_session=abc12"));
  EXPECT_FALSE(gate.cookie_ok("xdjt_session=abc123"));
  EXPECT_FALSE(gate.cookie_ok(""));
}

// A command's events reach the page before its answer, in the order they were sent: the
// library sync takes a scan's answer to mean that all of its batches have arrived.
TEST(Serve, EventsAndAnswersReachThePageInTheOrderTheyWereSent) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  Application app(temp_folders());
  auto& table = const_cast<CommandTable&>(app.commands());
  table.async("p2p_scan_folder_stream", [](djt::AppContext& ctx, Json args) -> asio::awaitable<djt::CommandResult> {
    for (int i = 0; i < kEvents; ++i) ctx.events.emit("djt-scan-batch", Json{{"scanId", args["scanId"]}, {"n", i}});
    co_return Json{{"total", kEvents}};
  });

  LineCapture capture;
  auto* const saved = std::cout.rdbuf(&capture);
  std::thread server([&] { run_serve(app, ServeOptions{}); });
  const std::string url = capture.wait_line();
  const auto port_start = url.find(':', 5) + 1;
  const auto port = url.substr(port_start, url.find('/', port_start) - port_start);
  const auto token = url.substr(url.find("token=") + 6);

  std::vector<std::string> seen;
  {
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(boost::beast::http::field::origin, "http://127.0.0.1:" + port);
      req.set(boost::beast::http::field::cookie, std::string(session_cookie) + "=" + token);
    }));
    ws.handshake("127.0.0.1:" + port, "/bridge");
    for (int round = 0; round < 5; ++round) {
      const std::string scan = "scan-" + std::to_string(round);
      ws.write(asio::buffer(djt::dump_json(Json{{"id", round}, {"cmd", "p2p_scan_folder_stream"},
                                           {"args", {{"root", "/"}, {"scanId", scan}}}})));
      int next = 0;
      for (;;) {
        boost::beast::flat_buffer buffer;
        ws.read(buffer);
        const Json message = djt::parse_json(boost::beast::buffers_to_string(buffer.data()));
        if (message.contains("id")) {
          EXPECT_EQ(message["id"], round);
          EXPECT_EQ(next, kEvents) << "round " << round << ": the answer overtook events sent before it";
          break;
        }
        if (message["payload"]["scanId"] != scan) continue;
        EXPECT_EQ(message["payload"]["n"], next) << "round " << round;
        next = message["payload"]["n"].get<int>() + 1;
      }
    }
    ws.close(websocket::close_code::normal);
  }
  ::kill(::getpid(), SIGTERM);
  server.join();
  std::cout.rdbuf(saved);
}
