/*
 * Tests the serve mode, from its plain checks up to a whole server on its own thread, reached over
 * real loopback sockets. The server tests put a LineCapture in place of std::cout's buffer, wait
 * for the printed URL, cut the port and token from it and trade the token for the cookie that
 * later requests carry. They stop the server with a SIGTERM to their own process. That must come
 * after the URL is printed: by then run_serve has its handler in place, and before it the signal
 * would end the test program.
 */
#include "shell/serve.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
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
  // Gives the first line without consuming it. After 20 seconds without a newline it returns
  // whatever has come, so a server that failed to start shows up as a wrong URL, not as a hang.
  std::string wait_line() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return text_.find('\n') != std::string::npos; });
    return text_.substr(0, text_.find('\n'));
  }

 protected:
  // No put area is set, so single characters arrive here and strings through xsputn. Both take the
  // lock, as the server's thread writes while the test waits.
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

// Used by the command that emits the events and by the loop that counts them, so the two agree.
constexpr int kEvents = 400;

// Sends `request` on a fresh connection and gives everything the server wrote until it closed.
std::string round_trip(const std::string& port, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))});
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // Reads until the server closes, so the end-of-stream error is expected and ignored. A request
  // that leaves the connection open would block here, which is why get() sends "Connection:
  // close".
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

std::string get(const std::string& port, const std::string& target, const std::string& cookie = "") {
  return round_trip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" +
                              (cookie.empty() ? "" : "Cookie: " + std::string(session_cookie) + "=" + cookie + "\r\n") +
                              "Connection: close\r\n\r\n");
}

// "HTTP/1.1 " takes 9 characters, so "HTTP/1.1 403 Forbidden" gives "403". An empty answer makes
// substr throw, which fails the test.
std::string status_of(const std::string& answer) { return answer.substr(9, 3); }

// The session cookie the printed token is traded for (empty when the trade is refused).
std::string trade_token(const std::string& port, const std::string& token) {
  const auto answer = get(port, "/?token=" + token);
  const auto at = answer.find(std::string("Set-Cookie: ") + session_cookie + "=");
  if (at == std::string::npos) return {};
  // 12 is the length of "Set-Cookie: " and the 1 is for "="; with the 11 letters of djt_session
  // the value starts 24 characters after `at`.
  const auto start = at + 12 + std::string(session_cookie).size() + 1;
  return answer.substr(start, answer.find(';', start) - start);
}

// How many of `sockets` the server has closed (read: end of stream, without waiting).
std::size_t closed_by_server(std::vector<boost::asio::ip::tcp::socket>& sockets) {
  std::size_t closed = 0;
  for (auto& s : sockets) {
    // An open socket with nothing to read now gives would_block at once, which is not counted.
    s.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(&byte, 1), ec);
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) ++closed;
  }
  return closed;
}

djt::Folders temp_folders() {
  djt::Folders f;
  f.home = f.data = f.config = f.cache = std::filesystem::temp_directory_path() / "djt-serve-test";
  return f;
}

}  // namespace

TEST(Serve, ListenAddressIsLoopbackOnly) {
  EXPECT_EQ(*parse_listen_address("127.0.0.1:8080"), 8080);
  EXPECT_EQ(*parse_listen_address("localhost:0"), 0);
  // The last four have the right host but no port, an empty one, one above 65535 and one with a
  // letter behind the digits.
  for (const char* bad : {"0.0.0.0:80", "192.168.1.2:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1:8a"})
    EXPECT_FALSE(parse_listen_address(bad).ok()) << bad;
}

TEST(Serve, GateChecksHostOriginAndToken) {
  const RequestGate gate{4321, "abc123", "s3ss10n"};
  EXPECT_TRUE(gate.host_ok("127.0.0.1:4321"));
  EXPECT_TRUE(gate.host_ok("localhost:4321"));
  EXPECT_FALSE(gate.host_ok("evil.example:4321")) << "DNS rebinding";
  EXPECT_FALSE(gate.host_ok("127.0.0.1:4322"));
  EXPECT_TRUE(gate.origin_ok(""));
  EXPECT_TRUE(gate.origin_ok("http://127.0.0.1:4321"));
  EXPECT_FALSE(gate.origin_ok("http://evil.example"));
  EXPECT_FALSE(gate.origin_ok("null"));
  EXPECT_TRUE(gate.cookie_ok("a=b; djt_session=s3ss10n"));
  EXPECT_FALSE(gate.cookie_ok("djt_session=s3ss10"));
  EXPECT_FALSE(gate.cookie_ok("xdjt_session=s3ss10n"));
  EXPECT_FALSE(gate.cookie_ok("djt_session=abc123")) << "the URL's token is not the cookie";
  EXPECT_FALSE(gate.cookie_ok(""));
  EXPECT_FALSE((RequestGate{4321, "abc123", ""}.cookie_ok("djt_session="))) << "no session, no cookie";
}

// A command's events reach the page before its answer, in the order they were sent: the
// library sync takes a scan's answer to mean that all of its batches have arrived.
TEST(Serve, EventsAndAnswersReachThePageInTheOrderTheyWereSent) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  Application app(temp_folders());
  // The test puts its own handler into the table, which the application hands out as const. This
  // is done before the server thread starts, so nothing reads the table meanwhile.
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
  const auto cookie = trade_token(port, token);
  ASSERT_FALSE(cookie.empty());

  std::vector<std::string> seen;
  {
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
    // Adds what a browser would send by itself; the bridge refuses a handshake that lacks either
    // header.
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.set(boost::beast::http::field::origin, "http://127.0.0.1:" + port);
      req.set(boost::beast::http::field::cookie, std::string(session_cookie) + "=" + cookie);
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
        // Answers carry the id of their request and events have none, which tells them apart on
        // the one socket.
        if (message.contains("id")) {
          EXPECT_EQ(message["id"], round);
          EXPECT_EQ(next, kEvents) << "round " << round << ": the answer overtook events sent before it";
          break;
        }
        if (message["payload"]["scanId"] != scan) continue;
        EXPECT_EQ(message["payload"]["n"], next) << "round " << round;
        // Counts on from the number received, so a gap is reported once: 5 in place of 3 fails,
        // then 6 is expected.
        next = message["payload"]["n"].get<int>() + 1;
      }
    }
    ws.close(websocket::close_code::normal);
  }
  ::kill(::getpid(), SIGTERM);
  server.join();
  // Put back after the join, when the server no longer prints, and before `capture` goes, or
  // std::cout would keep a pointer to a dead buffer.
  std::cout.rdbuf(saved);
}

namespace {

// `dj-tarsel serve` on a free port, stopped (SIGTERM) when the object goes.
struct RunningServe {
  Application app{temp_folders()};
  LineCapture capture;
  std::streambuf* saved = std::cout.rdbuf(&capture);
  // Declared after `app`, `capture` and `saved`, since members are built in order: the thread uses
  // the application at once, and its output must already be redirected.
  std::thread thread{[this] { run_serve(app, ServeOptions{}); }};
  std::string port, token;
  RunningServe() {
    const std::string url = capture.wait_line();
    const auto port_start = url.find(':', 5) + 1;
    port = url.substr(port_start, url.find('/', port_start) - port_start);
    token = url.substr(url.find("token=") + 6);
  }
  // The body runs before any member is destroyed, so the server has ended and std::cout is
  // restored while the application and the capture still exist.
  ~RunningServe() {
    ::kill(::getpid(), SIGTERM);
    thread.join();
    std::cout.rdbuf(saved);
  }
};

}  // namespace

// The printed URL opens one page: a copy of it seen later opens nothing, while the page that
// holds the cookie reloads as it likes, the printed URL included.
TEST(Serve, TheTokenIsGoodForOneExchange) {
  RunningServe serve;
  const auto cookie = trade_token(serve.port, serve.token);
  ASSERT_FALSE(cookie.empty());
  EXPECT_NE(cookie, serve.token);
  // The same request that has just succeeded now gets no cookie, because the first exchange spent
  // the token.
  EXPECT_EQ(trade_token(serve.port, serve.token), "") << "spent";
  EXPECT_EQ(status_of(get(serve.port, "/?token=" + serve.token)), "403");
  EXPECT_EQ(status_of(get(serve.port, "/", serve.token)), "403") << "the token is no cookie";
  EXPECT_EQ(status_of(get(serve.port, "/", cookie)), "200");
  EXPECT_EQ(status_of(get(serve.port, "/?token=" + serve.token, cookie)), "200") << "a reload of the printed URL";
  // Promises 100,000 bytes and sends three, so a server that waited for the body would not answer.
  const auto post = round_trip(serve.port, "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + serve.port + "\r\nCookie: " +
                                               std::string(session_cookie) + "=" + cookie +
                                               "\r\nContent-Length: 100000\r\n\r\nabc");
  EXPECT_EQ(status_of(post), "405") << "a body is refused unread";
}

// Idle connections beyond the bound make room: the page is answered while a local program
// holds more connections than serve admits.
TEST(Serve, AnswersThePageWhileIdleConnectionsFillIt) {
  namespace asio = boost::asio;
  RunningServe serve;
  // Fetched before the flood, so the request under test needs no exchange of its own.
  const auto cookie = trade_token(serve.port, serve.token);
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  const auto limit = ServeOptions{}.listener.connections;
  // With the default bound of 256 this opens 456 connections that send nothing.
  for (std::size_t i = 0; i < limit + 200; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(serve.port))});
  }
  EXPECT_EQ(status_of(get(serve.port, "/", cookie)), "200");
  // At least 200 of the 456 must be closed to stay within 256. If the descriptor limit lowers the
  // bound, more are closed, hence "at least".
  EXPECT_GE(closed_by_server(idle), 200u) << "serve holds no more than its bound";
}
