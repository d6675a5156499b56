/*
 * Accepts TCP connections within limits and makes room by closing those that are idle.
 * accept_connections() takes a socket, asks the table's admit() for a ticket and starts serve()
 * with both on a strand of its own. The ticket marks its connection as waiting or busy, and its
 * destructor takes the entry out. When the table is full or descriptors run out, the connection
 * waiting longest is closed, while busy ones are left alone. The table's state sits behind one
 * mutex, and closers run after it is released.
 */
#include "platform/listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>

namespace djt {

using tcp = asio::ip::tcp;

// Descriptors left for connections after setting reserve aside. With a reserve of 100, a limit of
// 1024 gives 924. A limit of 150 is under twice the reserve, so it is halved to 75. The result is
// at least 4, and SIZE_MAX when there is no limit or it cannot be read.
std::size_t descriptor_room(std::size_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const auto have = static_cast<std::size_t>(limit.rlim_cur);
  return std::max<std::size_t>(have > 2 * reserve ? have - reserve : have / 2, 4);
}

// One lock guards it all: admissions are rare next to the work a connection does.
struct ConnectionTable::Shared {
  using Queue = std::set<std::pair<std::uint64_t, std::uint64_t>>;  // (entered waiting, id)
  struct Entry {
    asio::ip::address address;
    std::uint64_t since = 0;  // 0: busy
    std::function<void()> close;
  };
  struct Address {
    std::size_t count = 0;
    Queue waiting;
  };

  // Guards the fields below. The methods of this struct do not lock, so callers must hold it.
  mutable std::mutex mutex;
  std::unordered_map<std::uint64_t, Entry> entries;
  std::map<asio::ip::address, Address> addresses;
  Queue waiting;
  // Starts at 1 because a since of 0 means busy. Ids are not reused, so a ticket whose entry was
  // shed cannot touch a later connection.
  std::uint64_t next_id = 1, next_since = 1;
  std::uint64_t shed = 0, refused = 0;

  // The key in both queues contains since, so it must be erased before since is reset.
  void stop_waiting(Entry& e, std::uint64_t id) {
    if (e.since == 0) return;
    waiting.erase({e.since, id});
    addresses[e.address].waiting.erase({e.since, id});
    e.since = 0;
  }
  void start_waiting(Entry& e, std::uint64_t id) {
    if (e.since != 0) return;
    e.since = next_since++;
    waiting.insert({e.since, id});
    addresses[e.address].waiting.insert({e.since, id});
  }
  // Takes an entry out of the table; its closer, for the caller to run outside the lock.
  std::function<void()> remove(std::uint64_t id) {
    auto it = entries.find(id);
    if (it == entries.end()) return {};
    // Must come before the address is dropped, as it looks up the queue kept there.
    stop_waiting(it->second, id);
    auto a = addresses.find(it->second.address);
    if (--a->second.count == 0) addresses.erase(a);
    auto close = std::move(it->second.close);
    entries.erase(it);
    return close;
  }
};

ConnectionTable::ConnectionTable(ListenerLimits limits) : limits_(limits), shared_(std::make_shared<Shared>()) {}
ConnectionTable::~ConnectionTable() = default;

ConnectionTable::Ticket::~Ticket() {
  if (!shared_) return;
  // Declared before the lock so that it is destroyed after it: the closer and what it captured are
  // released with the mutex free.
  std::function<void()> ignored;
  std::lock_guard lock(shared_->mutex);
  ignored = shared_->remove(id_);
}

void ConnectionTable::Ticket::waiting(bool yes) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->entries.find(id_);
  // The entry may have been shed while its connection was still winding down; then there is
  // nothing to mark.
  if (it == shared_->entries.end()) return;
  if (yes) shared_->start_waiting(it->second, id_);
  else shared_->stop_waiting(it->second, id_);
}

std::optional<ConnectionTable::Ticket> ConnectionTable::admit(const asio::ip::address& address,
                                                              std::function<void()> close) {
  std::function<void()> close_victim;
  std::optional<Ticket> ticket;
  {
    std::lock_guard lock(shared_->mutex);
    auto& s = *shared_;
    const auto from = s.addresses.find(address);
    const std::size_t here = from == s.addresses.end() ? 0 : from->second.count;
    const Shared::Queue* queue = nullptr;
    // The address limit is tested first and sheds from that address's own queue, so one busy
    // client cannot push out others. The global queue is used only when the whole table is full.
    if (here >= limits_.per_address) queue = &from->second.waiting;
    else if (s.entries.size() >= limits_.connections) queue = &s.waiting;
    if (queue) {
      // Everyone who could be shed is busy, so the newcomer is refused.
      if (queue->empty()) {
        ++s.refused;
        return std::nullopt;
      }
      // This can erase the address record that from and queue point into, so neither is used
      // afterwards and the record is looked up afresh below.
      close_victim = s.remove(queue->begin()->second);
      ++s.shed;
    }
    const auto id = s.next_id++;
    auto& e = s.entries[id];
    e.address = address;
    e.close = std::move(close);
    ++s.addresses[address].count;
    // A new connection counts as waiting until its ticket says otherwise, so it can be shed before
    // it becomes busy.
    s.start_waiting(e, id);
    ticket.emplace(Ticket(shared_, id));
  }
  // Runs outside the lock, so a closer that came back to the table would not deadlock.
  if (close_victim) close_victim();
  return ticket;
}

bool ConnectionTable::shed_one() {
  std::function<void()> close;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->waiting.empty()) return false;
    // The entry leaves the count now, but the descriptor is freed only once the closer has done
    // its work.
    close = shared_->remove(shared_->waiting.begin()->second);
    ++shared_->shed;
  }
  if (close) close();
  return true;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->entries.size();
}

std::size_t ConnectionTable::from(const asio::ip::address& address) const {
  std::lock_guard lock(shared_->mutex);
  const auto it = shared_->addresses.find(address);
  return it == shared_->addresses.end() ? 0 : it->second.count;
}

std::uint64_t ConnectionTable::shed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->shed;
}

std::uint64_t ConnectionTable::refused() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->refused;
}

namespace {

bool out_of_descriptors(const boost::system::error_code& ec) {
  // The errno values below have this meaning only in the system category.
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// Linux reports a full descriptor table on accept whether or not anyone is waiting.
bool connection_pending(int listener) {
  // A time-out of 0 makes this a check that does not block.
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// A descriptor held back for the moment there are none: given up to take pending connections
// off the queue and close them, so that their clients hear a close instead of waiting.
class SpareDescriptor {
 public:
  SpareDescriptor() { take(); }
  ~SpareDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  void turn_away(int listener) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Closing the spare frees one descriptor, which each accepted peer uses and gives back in
    // turn. The bound of 64 keeps one call short under a flood; a failed accept, as when the queue
    // is empty, ends it sooner.
    for (int i = 0; i < 64; ++i) {
      const int peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (peer < 0) break;
      ::close(peer);
    }
    take();
  }

 private:
  // If this fails, fd_ stays negative and the checks above skip the close.
  void take() { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  int fd_ = -1;
};

}  // namespace

// Runs until the acceptor is closed or its operation cancelled. Acceptor and table are held by
// reference and must outlive the coroutine.
asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, ConnectionTable& table, ServeConnection serve) {
  SpareDescriptor spare;
  asio::steady_timer pause(acceptor.get_executor());
  auto delay = std::chrono::milliseconds(10);
  for (;;) {
    boost::system::error_code ec;
    // The socket is created on this strand, so its handlers and a close posted by the table do not
    // run at the same time.
    auto strand = asio::make_strand(acceptor.get_executor());
    tcp::socket socket = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (out_of_descriptors(ec)) {
      // For someone waiting: a waiting connection gives its descriptor back once its strand
      // runs the close, or, with none, those waiting are told at once.
      if (connection_pending(acceptor.native_handle()) && !table.shed_one()) spare.turn_away(acceptor.native_handle());
      pause.expires_after(delay);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The pause grows from 10 ms through 20 and 40 up to one second, and a successful accept
      // sets it back.
      delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(1));
      continue;
    }
    if (ec) continue;  // this connection's own trouble (reset before it was taken)
    delay = std::chrono::milliseconds(10);
    const auto peer = socket.remote_endpoint(ec);
    // The peer may already be gone; the socket then closes as it goes out of scope.
    if (ec) continue;
    auto stream = std::make_shared<boost::beast::tcp_stream>(std::move(socket));
    // The closer holds a weak pointer, so the table does not keep a finished stream alive. It
    // posts to the strand because another connection's admission may call it from a different
    // thread.
    auto ticket = table.admit(peer.address(), [weak = std::weak_ptr(stream), strand] {
      asio::post(strand, [weak] {
        if (auto s = weak.lock()) s->close();
      });
    });
    if (!ticket) {
      stream->socket().close(ec);
      continue;
    }
    stream->socket().set_option(tcp::no_delay(true), ec);
    // The ticket travels with the stream, so the table entry lasts as long as serve() keeps the
    // ticket.
    asio::co_spawn(strand, serve(std::move(stream), std::move(*ticket)), asio::detached);
  }
}

}  // namespace djt
