// The public handles: Stream, Connection and Endpoint over the inner types, their
// operations run on the endpoint's strand.
#include "p2p/net/endpoint_internal.hpp"

#include <future>

namespace djt::net {

namespace {
using detail::ConnectionCore;
using detail::StreamCore;
using asio::use_awaitable;

// Reads and writes run as plain operations on the stream's strand rather than coroutines
// spawned onto it: a spawn and its completion each queue work on the pool, and on a busy stream
// those hand-offs (one thread waking the other for every few packets) cost more than the
// bytes. An operation tries on the strand at once; if it cannot finish it tries again each time
// the stream changes, and its result reaches the caller as a continuation of the current thread.
template <class Result, class Handler, class Attempt>
struct StreamOp : std::enable_shared_from_this<StreamOp<Result, Handler, Attempt>> {
  // The tracked work keeps the caller's execution context from running out of work while the
  // operation is parked and nothing else is queued for it.
  StreamOp(std::shared_ptr<StreamCore> s, Handler h, Attempt a)
      : stream(std::move(s)), handler(std::move(h)), attempt(std::move(a)),
        work(asio::prefer(asio::get_associated_executor(handler),
                          asio::execution::outstanding_work.tracked)) {}

  // Runs only on the stream's strand, so the attempt may touch the stream's state without a lock.
  // After a result the handler, result and work are moved out, so no further step may follow.
  void step() {
    std::optional<Result> result = attempt(*stream);
    if (!result) {
      // The callback holds the operation alive while it is parked. It posts the retry instead of
      // calling step directly, so the attempt never runs inside the code that signalled the
      // change. Each fruitless attempt registers again.
      stream->changed.on_next([self = this->shared_from_this()] {
        asio::post(self->stream->strand, [self] { self->step(); });
      });
      return;
    }
    // Never inline: the caller may call again at once, and that must not nest.
    auto caller = asio::prefer(asio::require(work, asio::execution::blocking.never),
                               asio::execution::relationship.continuation);
    // `caller` was made from `work` above, before this moves it. The tracked work travels with the
    // handler and is released only after the handler has run.
    asio::execution::execute(caller, [h = std::move(handler), r = std::move(*result),
                                      w = std::move(work)]() mutable { std::move(h)(std::move(r)); });
  }

  std::shared_ptr<StreamCore> stream;
  Handler handler;
  Attempt attempt;
  asio::any_io_executor work;
};

// Turns an attempt, a callable that takes the stream and returns an optional Result, into
// something a coroutine can await. The attempt is moved into the operation, so state it keeps,
// such as write progress, survives from one try to the next.
template <class Result, class Attempt>
asio::awaitable<Result> stream_op(std::shared_ptr<StreamCore> s, Attempt attempt) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [](auto handler, std::shared_ptr<StreamCore> s, Attempt attempt) {
        using Op = StreamOp<Result, decltype(handler), Attempt>;
        // `s` is copied here, not moved, because its strand is still needed to start the
        // operation.
        auto op = std::make_shared<Op>(s, std::move(handler), std::move(attempt));
        // Runs here when the strand is free and this thread serves the pool.
        asio::execution::execute(asio::prefer(s->strand, asio::execution::blocking.possibly),
                                 [op] { op->step(); });
      },
      asio::use_awaitable, std::move(s), std::move(attempt));
}

// nullopt: nothing to hand over yet.
std::optional<Expected<std::size_t>> try_read(StreamCore& s, std::span<std::byte> buffer) {
  // Bytes delivered straight into `buffer` come before anything queued after them.
  std::size_t n = s.direct_used;
  // Withdraws the buffer an earlier attempt left with the stream, so nothing is delivered into the
  // caller's memory after this read returns. Example: a read of 4096 bytes parks, 1200 bytes are
  // put into the buffer and direct_used becomes 1200; the retry clears both fields and returns
  // 1200.
  s.direct = {};
  s.direct_used = 0;
  if (n > 0) {
    if (auto c = s.conn.lock()) c->stream_consumed(s, n);
    return Expected<std::size_t>(n);
  }
  if (!s.rx.empty()) {
    // rx_front is the offset of the first unread byte in the front chunk. With chunks of 1000 and
    // 500 bytes and a 1200-byte buffer, this takes 1000, drops the first chunk, then takes 200 and
    // leaves rx_front at 200; the next read starts there and gets the other 300.
    while (n < buffer.size() && !s.rx.empty()) {
      auto& front = s.rx.front();
      std::size_t take = std::min(buffer.size() - n, front.size() - s.rx_front);
      std::memcpy(buffer.data() + n, front.data() + s.rx_front, take);
      n += take;
      s.rx_front += take;
      if (s.rx_front == front.size()) {
        s.recycle(std::move(front));
        s.rx.pop_front();
        s.rx_front = 0;
      }
    }
    if (auto c = s.conn.lock()) c->stream_consumed(s, n);
    return Expected<std::size_t>(n);
  }
  // Checked only after queued bytes, so data that arrived before an error or the peer's end is
  // still handed over first.
  if (!s.error.empty()) return Expected<std::size_t>(fail(s.error));
  // An empty buffer also gives 0, so a caller passing one cannot tell that result from the end of
  // the stream.
  if (s.rx_fin || buffer.empty()) return Expected<std::size_t>(std::size_t{0});
  if (s.closed) return Expected<std::size_t>(fail("stream closed"));
  // Offers the caller's memory for direct delivery until the next attempt, so it must stay valid
  // until the read completes. There is one such slot, hence one reader at a time.
  s.direct = buffer;
  return std::nullopt;
}

// Copies into the send queue as far as the queue's bound allows; done when all is queued.
struct WriteAttempt {
  // Points into the caller's data, which must stay in place until the write completes. `bytes` and
  // `left` move forward with each pass, so a retry resumes where the last one stopped.
  const std::uint8_t* bytes;
  std::size_t left;

  // Empty data succeeds without looking at the stream's state. A failure can come after part of
  // the data was queued, and the result does not say how much.
  std::optional<Expected<void>> operator()(StreamCore& s) {
    while (left > 0) {
      if (!s.error.empty()) return Expected<void>(fail(s.error));
      if (s.fin_requested) return Expected<void>(fail("stream already finished"));
      auto c = s.conn.lock();
      if (!c || c->state == ConnectionCore::State::closed || s.closed)
        return Expected<void>(
            fail(c && !c->close_reason.empty() ? c->close_reason : "stream closed"));
      // Counts bytes sent but not yet acknowledged as well as unsent ones, so room appears only as
      // the peer acknowledges. With tx_end at 5000 and tx_acked at 2000, 3000 bytes are held.
      std::uint64_t held = s.tx_end - s.tx_acked;
      // Also keeps the unsigned subtraction below from wrapping around.
      if (held >= detail::send_buffer_limit) return std::nullopt;
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, detail::send_buffer_limit - held));
      std::size_t done = 0;
      while (done < n) {
        // Chunks never reallocate: QUIC points into them until the bytes are acknowledged.
        if (s.tx.empty() || s.tx.back().capacity() == s.tx.back().size())
          s.tx.push_back(s.take_chunk(detail::tx_chunk));
        auto& back = s.tx.back();
        // Limiting the copy to the spare capacity is what keeps the insert from reallocating. With
        // 300 bytes spare and 1000 to queue, 300 go here and the rest into new chunks.
        std::size_t take = std::min(n - done, back.capacity() - back.size());
        back.insert(back.end(), bytes + done, bytes + done + take);
        done += take;
      }
      bytes += n;
      left -= n;
      s.tx_end += n;
      c->mark_sendable(s);
    }
    return Expected<void>{};
  }
};

// Calling it again requests nothing new and only waits for the same outcome.
asio::awaitable<Expected<void>> stream_finish(std::shared_ptr<StreamCore> s) {
  if (!s->fin_requested && s->error.empty()) {
    s->fin_requested = true;
    if (auto c = s->conn.lock()) c->mark_sendable(*s);
  }
  for (;;) {
    if (!s->error.empty()) co_return fail(s->error);
    // fin_sent is needed because a stream with nothing written has 0 >= 0 acknowledged from the
    // start.
    if (s->fin_sent && s->tx_acked >= s->tx_end) co_return Expected<void>{};
    auto c = s->conn.lock();
    if (!c || c->state == ConnectionCore::State::closed)
      co_return fail(c && !c->close_reason.empty() ? c->close_reason : "connection closed");
    // A stream that closed without an error on a live connection counts as finished.
    if (s->closed) co_return Expected<void>{};
    co_await s->changed.wait();
  }
}

// Waits until the peer's stream limit allows another bidirectional stream. The limit is tested
// again after every wake-up, since `changed` also signals other events and another waiter may have
// used the free place.
asio::awaitable<Expected<std::shared_ptr<StreamCore>>> conn_open_stream(
    std::shared_ptr<ConnectionCore> c) {
  for (;;) {
    if (c->state == ConnectionCore::State::closed) co_return fail(c->close_reason);
    if (ngtcp2_conn_get_streams_bidi_left(c->conn) > 0) co_return c->open_stream();
    co_await c->changed.wait();
  }
}

asio::awaitable<Expected<std::shared_ptr<StreamCore>>> conn_accept_stream(
    std::shared_ptr<ConnectionCore> c) {
  for (;;) {
    // Looked at before the closed state, so streams already queued when the connection closes are
    // still handed out.
    if (!c->incoming.empty()) {
      auto s = c->incoming.front();
      c->incoming.pop_front();
      co_return s;
    }
    if (c->state == ConnectionCore::State::closed) co_return fail(c->close_reason);
    co_await c->changed.wait();
  }
}

asio::awaitable<std::string> conn_closed(std::shared_ptr<ConnectionCore> c) {
  while (c->state != ConnectionCore::State::closed) co_await c->changed.wait();
  co_return c->close_reason;
}

asio::awaitable<Expected<void>> wait_ready(std::shared_ptr<detail::EndpointCore> core,
                                           std::chrono::milliseconds timeout) {
  auto deadline = detail::Clock::now() + timeout;
  // Readiness is tested first on every pass, including the one after the deadline wakes the wait,
  // so success at the last moment still counts. A zero timeout makes this a single check.
  while (!(core->relay.authed && core->relay.record_published)) {
    if (core->closed) co_return fail("endpoint closed");
    if (!core->options.use_relay) co_return fail("relay disabled");
    if (detail::Clock::now() >= deadline)
      co_return fail(core->relay.refusal.empty() ? "relay not reachable" : "relay refused: " + core->relay.refusal);
    co_await core->relay.changed.wait_until(deadline);
  }
  co_return Expected<void>{};
}

}  // namespace

asio::awaitable<Expected<std::size_t>> Stream::read_some(std::span<std::byte> buffer) {
  if (!core_) co_return fail("invalid stream");
  co_return co_await stream_op<Expected<std::size_t>>(
      core_, [buffer](StreamCore& s) { return try_read(s, buffer); });
}

// Loops because read_some may return less: for 10 bytes it may get 6, then ask for the remaining
// 4. On failure the bytes already read stay in the buffer, but their number is not reported. An
// empty buffer succeeds without touching the stream.
asio::awaitable<Expected<void>> Stream::read_exact(std::span<std::byte> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = co_await read_some(buffer.subspan(got));
    if (!n) co_return std::move(n).take_error();
    if (*n == 0) co_return fail("stream ended early");
    got += *n;
  }
  co_return Expected<void>{};
}

asio::awaitable<Expected<void>> Stream::write(std::span<const std::byte> data) {
  if (!core_) co_return fail("invalid stream");
  co_return co_await stream_op<Expected<void>>(
      core_, WriteAttempt{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

asio::awaitable<Expected<void>> Stream::finish() {
  if (!core_) co_return fail("invalid stream");
  co_return co_await detail::on_strand(core_->strand, stream_finish(core_));
}

// Returns before the reset has happened. The posted task owns the stream's core, so this handle
// may be dropped at once.
void Stream::reset(std::uint64_t code) {
  if (!core_) return;
  asio::post(core_->strand, [s = core_, code] {
    if (auto c = s->conn.lock()) c->reset_stream(*s, code);
  });
}

// QUIC stream ids are never negative, so -1 can only mean an empty handle.
std::int64_t Stream::id() const noexcept { return core_ ? core_->id : -1; }

// Like alpn() and relayed(), needs a valid() connection. The reference points into the
// connection's core, so keep a copy of the connection while using it.
const NodeId& Connection::remote() const noexcept { return handle_->core->remote; }
const std::string& Connection::alpn() const noexcept { return handle_->core->alpn; }
bool Connection::relayed() const noexcept { return handle_->core->relayed(); }

asio::awaitable<Expected<Stream>> Connection::open_stream() {
  if (!handle_) co_return fail("invalid connection");
  auto s = co_await detail::on_strand(handle_->core->endpoint->strand, conn_open_stream(handle_->core));
  if (!s) co_return std::move(s).take_error();
  // Sharing handle_ makes the stream an owner of the connection. It is read after the await, so
  // this Connection object must outlive the call.
  co_return Stream(std::move(*s), handle_);
}

asio::awaitable<Expected<Stream>> Connection::accept_stream() {
  if (!handle_) co_return fail("invalid connection");
  auto s = co_await detail::on_strand(handle_->core->endpoint->strand, conn_accept_stream(handle_->core));
  if (!s) co_return std::move(s).take_error();
  co_return Stream(std::move(*s), handle_);
}

void Connection::close(std::uint64_t code) {
  if (!handle_) return;
  asio::post(handle_->core->endpoint->strand,
             [c = handle_->core, code] { c->close(code, "closed locally"); });
}

asio::awaitable<std::string> Connection::closed() {
  if (!handle_) co_return "invalid connection";
  co_return co_await detail::on_strand(handle_->core->endpoint->strand, conn_closed(handle_->core));
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

// Does not wait: the posted task holds the core until the close has run.
Endpoint::~Endpoint() { close(); }

asio::awaitable<Expected<std::shared_ptr<Endpoint>>> Endpoint::bind(
    asio::any_io_executor executor, SecretKey key, EndpointOptions options) {
  // Parsed only to reject a malformed relay address before anything is created; the result is not
  // kept. It must come before `options` is moved into the core.
  if (options.use_relay) {
    auto relay = detail::relay_host_port(options.relay.empty() ? relay_address() : options.relay);
    if (!relay) co_return std::move(relay).take_error();
  }
  auto core = std::make_shared<detail::EndpointCore>(executor, key, std::move(options));
  auto tls = TlsIdentity::create(key);
  if (!tls) co_return std::move(tls).take_error();
  core->tls = std::move(*tls);
  if (auto opened = core->open_socket(); !opened) co_return std::move(opened).take_error();
  // Comes last, once the TLS identity and socket exist, so a failure above returns with nothing
  // started.
  core->start();
  co_return std::shared_ptr<Endpoint>(new Endpoint(core));
}

const NodeId& Endpoint::node_id() const noexcept { return core_->id; }

UdpAddress Endpoint::local_address() const { return core_->local; }

void Endpoint::accept(std::string alpn, ProtocolHandler handler) {
  core_->set_handler(std::move(alpn), std::move(handler));
}

asio::awaitable<Expected<Connection>> Endpoint::connect(NodeId node, std::string alpn) {
  NodeAddr addr{node, {}, true};  // named: see bind
  co_return co_await connect(std::move(addr), std::move(alpn));
}

asio::awaitable<Expected<Connection>> Endpoint::connect(NodeAddr node, std::string alpn) {
  co_return co_await detail::on_strand(core_->strand, core_->dial(std::move(node), std::move(alpn)));
}

asio::awaitable<Expected<void>> Endpoint::wait_relay_ready(std::chrono::milliseconds timeout) {
  co_return co_await detail::on_strand(core_->strand, wait_ready(core_, timeout));
}

void Endpoint::close() {
  asio::post(core_->strand, [c = core_] { c->close(); });
}

void Endpoint::close_and_wait(std::chrono::milliseconds limit) {
  // Shared with the posted task, which may run after the wait has timed out and this function has
  // returned; the promise must still exist then.
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(core_->strand, [c = core_, done] {
    c->close();
    done->set_value();
  });
  closed.wait_for(limit);
}

}  // namespace djt::net
