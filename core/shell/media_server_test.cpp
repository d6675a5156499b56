/*
 * Exercises the media server over real loopback sockets. The fixture builds a small tree, allows
 * one folder of it, starts a server and cuts the port and token out of the addresses it hands out.
 * The tests then send raw HTTP text through round_trip, which leaves requests free to be
 * malformed, and compare the bytes that come back: a table of accepted and refused requests, two
 * ranges on one connection, and room for a new client among idle ones. TearDown stops the server
 * before joining the pool.
 */
#include "shell/media_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "platform/testing/temp_tree.hpp"

using namespace djt::shell;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using TempDir = djt::testing::TempTree;

// Sends `request` as it is and returns everything the server wrote before closing.
std::string round_trip(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // The read ends only when the connection does, so a request must carry Connection: close or be
  // one the server hangs up on; otherwise this blocks while the connection stays open. ec takes
  // the end-of-file, which is the expected end and would throw without it.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

struct MediaServerTest : ::testing::Test {
  TempDir dir;
  djt::AccessScope scope;
  asio::thread_pool blocking{1};
  std::unique_ptr<MediaServer> server;
  std::uint16_t port = 0;
  std::string token;

  void SetUp() override {
    fs::create_directories(dir.root() / "música/sub");
    std::ofstream(dir.root() / "música/a b.mp3", std::ios::binary) << "0123456789";
    // Lies beside the allowed folder, so the tree holds a real file that must still be refused.
    std::ofstream(dir.root() / "secret.txt") << "no";
    scope.allow_directory(dir.root() / "música", true);
    auto started = MediaServer::start(scope, blocking, "djt://app");
    ASSERT_TRUE(started.ok()) << started.error();
    server = std::move(*started);
    port = static_cast<std::uint16_t>(std::stoi(server->origin().substr(std::string("http://127.0.0.1:").size())));
    const auto url = server->url_for(dir.root() / "música/a b.mp3");
    // Seven is the length of "?token=".
    token = url.substr(url.rfind("?token=") + 7);
  }
  void TearDown() override {
    // The order follows the server's rule: the loop stops, then the pool joins, and only
    // afterwards do the fixture's members go. Left to the destructors alone, server would be
    // destroyed before blocking.
    server->stop();
    blocking.join();
  }

  // The request target of `path` with the given token.
  [[nodiscard]] std::string target(const fs::path& path, const std::string& with_token) const {
    auto url = server->url_for(path);
    // Cutting the origin leaves what belongs on the request line, from /asset on.
    url = url.substr(server->origin().size());
    return url.substr(0, url.rfind("?token=") + 7) + with_token;
  }
};

}  // namespace

TEST_F(MediaServerTest, AddressesCarryTheOriginAndTheLaunchToken) {
  EXPECT_TRUE(server->origin().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(token.size(), 64u);
  // The two UTF-8 bytes of ú become %C3%BA; a bare # would start a fragment and cut the address
  // short, so it becomes %23.
  EXPECT_EQ(server->url_for("/home/dj/Música Latina/a#b.mp3"),
            server->origin() + "/asset/home/dj/M%C3%BAsica%20Latina/a%23b.mp3?token=" + token);
}

TEST_F(MediaServerTest, ServesOnlyAllowedFilesToTheTokenHolder) {
  const auto song = dir.root() / "música/a b.mp3";
  const auto host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The song is ten bytes, 0 to 9: bytes=2-5 is inclusive and gives 2345, while bytes=20- starts
  // past the end and gives 416. The X-Pad header, with 9000 characters, exceeds the parser's limit
  // of 8192, so that connection closes without a status line, as does the one announcing a body.
  struct Case {
    const char* reason;
    std::string request;
    std::string expect_start;  // the status line, or "" for a connection closed unanswered
    std::string expect_body;   // checked when not empty
  } cases[] = {
      {"whole file", "GET " + target(song, token) + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK", "0123456789"},
      {"byte range, for seeking",
       "GET " + target(song, token) + " HTTP/1.1\r\n" + host + "Range: bytes=2-5\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 206 Partial Content", "2345"},
      {"range past the end",
       "GET " + target(song, token) + " HTTP/1.1\r\n" + host + "Range: bytes=20-\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 416", ""},
      {"the window's page as origin",
       "GET " + target(song, token) + " HTTP/1.1\r\n" + host + "Origin: djt://app\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", "0123456789"},
      {"head", "HEAD " + target(song, token) + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK", ""},
      {"wrong token", "GET " + target(song, std::string(64, 'a')) + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 403", "missing or wrong access token"},
      {"token cut short",
       "GET " + target(song, token.substr(0, 63)) + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 403", "missing or wrong access token"},
      {"no token", "GET " + target(song, "").substr(0, target(song, "").find('?')) + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 403", "missing or wrong access token"},
      {"file outside the scope",
       "GET " + target(dir.root() / "secret.txt", token) + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 403", "forbidden path"},
      {"climbing out with an encoded dot-dot",
       "GET /asset" + (dir.root() / "música").string() + "/%2E%2E/secret.txt?token=" + token + " HTTP/1.1\r\n" + host +
           "Connection: close\r\n\r\n",
       "HTTP/1.1 403", "forbidden path"},
      {"a folder is never listed",
       "GET " + target(dir.root() / "música/sub", token) + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 403", "not a file"},
      {"another host name (DNS rebinding)",
       "GET " + target(song, token) + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) +
           "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403", "forbidden host"},
      {"another page's origin",
       "GET " + target(song, token) + " HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403", "forbidden origin"},
      {"outside the route", "GET /index.html?token=" + token + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 404", ""},
      {"not a read", "DELETE " + target(song, token) + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 405", ""},
      {"a request body", "POST " + target(song, token) + " HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", "",
       ""},
      {"headers beyond the bound",
       "GET " + target(song, token) + " HTTP/1.1\r\n" + host + "X-Pad: " + std::string(9000, 'x') + "\r\n\r\n", "", ""},
  };
  for (const auto& c : cases) {
    const auto answer = round_trip(port, c.request);
    if (c.expect_start.empty()) {
      EXPECT_EQ(answer, "") << c.reason;
      continue;
    }
    EXPECT_TRUE(answer.starts_with(c.expect_start)) << c.reason << ": " << answer.substr(0, 200);
    if (!c.expect_body.empty()) {
      // The blank line anchors the body's start: a whole file sent for bytes=2-5 would put 0 there
      // and fail.
      EXPECT_NE(answer.find("\r\n\r\n" + c.expect_body), std::string::npos) << c.reason << ": " << answer.substr(0, 300);
    }
  }
  // Two ranges on one connection, as the media element asks while seeking.
  const auto keep = "GET " + target(song, token) + " HTTP/1.1\r\n" + host;
  // Both requests go out in one write; the first leaves the connection open and the second closes
  // it, which ends round_trip.
  const auto both = round_trip(port, keep + "Range: bytes=0-1\r\n\r\n" + keep + "Range: bytes=8-\r\nConnection: close\r\n\r\n");
  EXPECT_NE(both.find("Content-Range: bytes 0-1/10\r\n"), std::string::npos) << both;
  // An open range runs to the last byte: 8- of ten bytes is 8-9.
  EXPECT_NE(both.find("Content-Range: bytes 8-9/10\r\n"), std::string::npos) << both;
}

// The window's player is answered while a local program holds more idle connections than the
// server admits: the longest idle make room.
TEST_F(MediaServerTest, AnswersThePlayerWhileIdleConnectionsFillIt) {
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  // With a bound of 64 this opens 164 silent connections, kept open on this side by the vector.
  for (std::size_t i = 0; i < media_limits().connections + 100; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), port});
  }
  const auto answer = round_trip(port, "GET " + target(dir.root() / "música/a b.mp3", token) +
                                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                           "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 200);
  std::size_t closed = 0;
  for (auto& s : idle) {
    // Without this, reading a connection the server still holds would wait for data.
    s.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    closed += ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  // At most 64 of the 164 can remain, so at least 100 are closed; a lower bound set by start only
  // raises that number.
  EXPECT_GE(closed, 100u) << "the server holds no more than its bound";
}
