#include "platform/listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

using namespace djt;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

const auto one = asio::ip::make_address("127.0.0.1");
const auto two = asio::ip::make_address("127.0.0.2");

// A table whose closers record which connection they closed.
struct Recorded {
  ConnectionTable table;
  std::vector<int> closed;
  explicit Recorded(ListenerLimits limits) : table(limits) {}
  std::optional<ConnectionTable::Ticket> admit(const asio::ip::address& from, int name) {
    return table.admit(from, [this, name] { closed.push_back(name); });
  }
};

}  // namespace

TEST(ConnectionTable, MakesRoomByClosingTheLongestWaitingNeverABusyOne) {
  Recorded r(ListenerLimits{.connections = 4, .per_address = 2});
  auto a = r.admit(one, 1);
  auto b = r.admit(one, 2);
  b->waiting(false);
  // The address is full: its longest-waiting connection (1) makes room; the busy one stays.
  auto c = r.admit(one, 3);
  ASSERT_TRUE(c);
  EXPECT_EQ(r.closed, std::vector<int>{1});
  EXPECT_EQ(r.table.from(one), 2u);
  // Both busy now: a newcomer from that address is refused, one from another comes in.
  c->waiting(false);
  EXPECT_FALSE(r.admit(one, 4));
  EXPECT_EQ(r.table.refused(), 1u);
  auto d = r.admit(two, 5);
  auto e = r.admit(two, 6);
  ASSERT_TRUE(d && e);
  // The listener is full: the longest waiting of all (5, waiting again after its request
  // ended before 6 began) makes room for another address's newcomer.
  d->waiting(false);
  d->waiting(true);
  e->waiting(false);
  e->waiting(true);
  auto f = r.admit(asio::ip::make_address("127.0.0.3"), 7);
  ASSERT_TRUE(f);
  EXPECT_EQ(r.closed, (std::vector<int>{1, 5}));
  EXPECT_EQ(r.table.size(), 4u);
  // A ticket that goes frees its place; shedding takes the longest waiting first.
  c.reset();
  EXPECT_EQ(r.table.size(), 3u);
  EXPECT_TRUE(r.table.shed_one());
  EXPECT_TRUE(r.table.shed_one());
  EXPECT_FALSE(r.table.shed_one()) << "only busy connections are left";
  EXPECT_EQ(r.closed, (std::vector<int>{1, 5, 6, 7}));
  EXPECT_EQ(r.table.shed(), 4u);
}

namespace {

asio::awaitable<void> answer_ok(std::shared_ptr<beast::tcp_stream> stream, ConnectionTable::Ticket ticket,
                                ListenerLimits limits) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    auto ec = co_await read_request_header(*stream, buffer, parser, ticket, limits);
    if (ec) co_return;
    static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    stream->expires_after(limits.send);
    co_await asio::async_write(*stream, asio::buffer(ok), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// "/hold" is taken and held busy (the client reads "held"); anything else is answered "ok".
asio::awaitable<void> hold_or_answer(std::shared_ptr<beast::tcp_stream> stream, ConnectionTable::Ticket ticket,
                                     ListenerLimits limits) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    auto ec = co_await read_request_header(*stream, buffer, parser, ticket, limits);
    if (ec) co_return;
    const bool hold = parser.get().target() == "/hold";
    const std::string answer = hold ? "held" : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    stream->expires_after(limits.send);
    co_await asio::async_write(*stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (hold) {
      stream->expires_never();
      char byte;
      co_await stream->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
  }
}

// A blocking client socket from `from` to 127.0.0.1:port, reads bounded by 20 s.
int dial(const char* from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << from;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// What the server sends until it closes ("<no answer>" when it neither answers nor closes
// within 20 s).
std::string read_all(int fd) {
  std::string got;
  char buf[256];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return got + "<no answer>";
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.ends_with("ok") || got == "held") return got;
  }
}

std::string ask(int fd) {
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
  return read_all(fd);
}

// A listener on a thread of its own, serving with `serve`.
struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(one, 0)};
  ConnectionTable table;
  std::thread thread;
  Listener(ListenerLimits limits, ServeConnection serve) : table(limits) {
    asio::co_spawn(io, accept_connections(acceptor, table, std::move(serve)), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Listener() {
    asio::post(io, [this] { acceptor.close(); });
    io.stop();
    thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 0; i < 13 && fields >> f; ++i)
    if (i >= 11) ticks += std::stod(f);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// One address holds many idle connections: a member from another address is answered, and
// so is one from the same address (an idle connection makes room); a slow header is cut.
TEST(Listener, AnswersAMemberWhileOneAddressHoldsManyIdleConnections) {
  const ListenerLimits limits{.connections = 64, .per_address = 16, .idle = std::chrono::seconds(1),
                              .request = std::chrono::seconds(1)};
  Listener server(limits, [limits](auto s, auto t) { return answer_ok(std::move(s), std::move(t), limits); });
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) idle.push_back(dial("127.0.0.1", server.port()));
  const int other = dial("127.0.0.2", server.port());
  EXPECT_TRUE(ask(other).ends_with("ok"));
  const int same = dial("127.0.0.1", server.port());
  EXPECT_TRUE(ask(same).ends_with("ok"));
  EXPECT_LE(server.table.from(one), limits.per_address);

  const int slow = dial("127.0.0.2", server.port());
  ASSERT_EQ(::send(slow, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  EXPECT_EQ(read_all(slow), "") << "a header that never ends is closed, not held";
  for (int fd : idle) ::close(fd);
  for (int fd : {other, same, slow}) ::close(fd);
}

namespace {

// Runs a listener in a child whose descriptor limit is `descriptors`; the listening socket is
// made here, so the parent's clients are not bound by the child's limit.
pid_t child_listener(int descriptors, ServeConnection serve, std::uint16_t& port) {
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd, 1024);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit limit{static_cast<rlim_t>(descriptors), static_cast<rlim_t>(descriptors)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::v4(), listen_fd);
    ConnectionTable table(ListenerLimits{.connections = 100000, .per_address = 100000});
    asio::co_spawn(io, accept_connections(acceptor, table, std::move(serve)), asio::detached);
    io.run();
    ::_exit(0);
  }
  ::close(listen_fd);
  return pid;
}

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

// Out of descriptors with idle connections: the oldest give theirs up and a member is answered.
TEST(Listener, OutOfDescriptorsClosesIdleConnectionsToAnswerAMember) {
  const ListenerLimits limits;
  std::uint16_t port = 0;
  const pid_t child =
      child_listener(64, [limits](auto s, auto t) { return answer_ok(std::move(s), std::move(t), limits); }, port);
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(dial("127.0.0.1", port));
  const int member = dial("127.0.0.1", port);
  EXPECT_TRUE(ask(member).ends_with("ok"));
  for (int fd : idle) ::close(fd);
  ::close(member);
  end_child(child);
}

// Out of descriptors with every connection busy: a newcomer is told at once (closed) instead
// of waiting in the queue, and the loop serves again once descriptors come back.
TEST(Listener, OutOfDescriptorsWithBusyConnectionsTurnsNewcomersAwayAndRecovers) {
  const ListenerLimits limits;
  std::uint16_t port = 0;
  const pid_t child =
      child_listener(64, [limits](auto s, auto t) { return hold_or_answer(std::move(s), std::move(t), limits); }, port);
  // Busy connections, each confirmed, until the child has no descriptor left for the next.
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    const int fd = dial("127.0.0.1", port);
    const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, hold.data(), hold.size(), MSG_NOSIGNAL);
    held.push_back(fd);
    if (read_all(fd) != "held") break;
  }
  ASSERT_LT(held.size(), 100u) << "the child never ran out of descriptors";
  const int turned_away = dial("127.0.0.1", port);
  EXPECT_EQ(ask(turned_away), "");
  for (int fd : held) ::close(fd);
  // The child frees the descriptors as it reads the closes; until then newcomers are turned
  // away as before, so the member tries again as a client would.
  std::string answer;
  for (int attempt = 0; attempt < 100 && !answer.ends_with("ok"); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int member = dial("127.0.0.1", port);
    answer = ask(member);
    ::close(member);
  }
  EXPECT_TRUE(answer.ends_with("ok")) << answer;
  std::cout << "[ figure ] " << held.size() - 1 << " busy connections filled the child; its CPU for the whole test: "
            << cpu_seconds(child) << " s\n";
  ::close(turned_away);
  end_child(child);
}
