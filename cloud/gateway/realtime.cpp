/*
 * Carries websocket sessions from handshake to close and fans PostgreSQL notices out to the
 * channels whose bindings match. A session keeps its state on its own strand, while the hub's maps
 * are shared between those strands and the listener thread under one mutex. A join with bindings
 * passes from handle through admit to the hub's subscribe. A notice passes from listen_loop to
 * dispatch, which groups the matching subscriptions, then to check_group for the database's
 * answer, then through deliver back to the session's strand, where send queues the frame and drain
 * writes it.
 */
#include "cloud/gateway/realtime.hpp"

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <iomanip>
#include <sstream>

#include "cloud/gateway/catalogue.hpp"
#include "cloud/gateway/crypto.hpp"
#include "cloud/gateway/tx.hpp"

namespace djt::cloud {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Binding {
  long long id;
  std::string event, schema, table, filter;  // as the client sent them
  // Split from filter at its first "=eq."; both stay empty when the binding has no filter, and
  // dispatch reads an empty column as "matches any row".
  std::string filter_column, filter_value;
};

// The session's own record of a joined topic, kept in channels_ and touched on the strand; the hub
// works from a separate Subscription copy, so a change of identity has to reach both.
struct Channel {
  std::string topic, join_ref;
  std::vector<Binding> bindings;
  std::string role = "anon";
  Json claims = {{"role", "anon"}};
  bool token_ok = true;
};

// What the hub matches a change against: one channel's bindings and the identity they run as.
struct Subscription {
  // Weak, so a subscription never keeps a session alive; the owning reference is the one in the
  // hub's sessions_.
  std::weak_ptr<RealtimeSession> session;
  // The account is the key under which per_account_ counted this subscription. It must not change
  // while the entry exists, or the counts would later be taken from the wrong account.
  std::string topic, join_ref, role, account;
  Json claims;
  // False pauses delivery but leaves the subscription and its counts in place, so a later good
  // token can resume it without a new join.
  bool token_ok = true;
  std::vector<Binding> bindings;
};

namespace {

// Gives the key that limits and check groups are counted by. A sub claim of "42" becomes "sub:42";
// the prefix keeps a user whose sub is "service" apart from the service role. A missing or
// non-string sub gives an empty string, which admit treats as not admissible.
std::string account_of(const std::string& role, const Json& claims) {
  if (role == "service_role") return "service";
  const auto sub = claims.is_object() && claims.contains("sub") && claims["sub"].is_string() ? claims["sub"].get<std::string>() : "";
  return sub.empty() ? std::string() : "sub:" + sub;
}

// Brings a JSON value to the form a filter value has: the number 7 and the string "7" both become
// 7 without quotes, so "id=eq.7" matches either.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string now_text() {
  std::ostringstream ts;
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::system_clock::to_time_t(now);
  // Seconds and milliseconds come from the same clock reading, so they cannot disagree at a
  // second's edge. The fill pads 7 ms to ".007".
  ts << std::put_time(std::gmtime(&secs), "%Y-%m-%dT%H:%M:%S") << "." << std::setw(3) << std::setfill('0')
     << std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000 << "Z";
  return ts.str();
}

}  // namespace

// One websocket connection. Its members have no lock: run, handle, admit, send and drain all work
// on strand_, and deliver, which is called from elsewhere, posts itself there first.
class RealtimeSession : public std::enable_shared_from_this<RealtimeSession> {
 public:
  // strand_ is declared before ws_, so it is built first and reads the socket's executor before
  // the socket is moved away. Swapping the two members would break that order.
  RealtimeSession(App& app, RealtimeHub& hub, tcp::socket socket, bool v2)
      : app_(app), hub_(hub), strand_(asio::make_strand(socket.get_executor())), ws_(std::move(socket)), v2_(v2) {}

  asio::any_io_executor strand() { return strand_; }

  // Reads until the first error, handling one message at a time. The local self keeps the object
  // alive through the loop, also after remove drops the hub's reference.
  asio::awaitable<void> run(http::request<http::string_body> req) {
    auto self = shared_from_this();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Caps an incoming message at 1 MiB (1048576 bytes); a larger one fails the read and ends the
    // session. The smaller max_join limit is checked in handle, where the client can still be told
    // why.
    ws_.read_message_max(1 << 20);
    beast::error_code ec;
    co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Registered only after the handshake succeeded, so a failed accept has nothing to undo.
    hub_.add(self);
    beast::flat_buffer in;
    for (;;) {
      co_await ws_.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const auto text = beast::buffers_to_string(in.data());
      in.consume(in.size());
      if (in.capacity() > app_.limits.realtime.max_join) in.shrink_to_fit();  // one large frame is not kept
      handle(text);
    }
    // Set before leaving the hub, so an admit still waiting for the database sees it and does not
    // subscribe a session that has gone.
    closed_ = true;
    hub_.remove(this);
  }

  // Called on the strand.
  void send(const std::string& join_ref, const std::string& ref, const std::string& topic, const std::string& event,
            Json payload) {
    if (closed_) return;
    // Version 2 frames are the array [join_ref, ref, topic, event, payload], version 1 an object
    // with the same five parts. An empty join_ref or ref goes out as null.
    Json frame;
    auto opt = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
    if (v2_) frame = Json::array({opt(join_ref), opt(ref), topic, event, std::move(payload)});
    else frame = {{"topic", topic}, {"event", event}, {"payload", std::move(payload)}, {"ref", opt(ref)}, {"join_ref", opt(join_ref)}};
    // The replace handler substitutes invalid UTF-8; the default one would throw from dump.
    queue_.push_back(frame.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (queue_.size() > 1000) {  // a reader that never reads is dropped
      closed_ = true;
      beast::error_code ec;
      // Closing the socket makes the pending read in run fail, and that is what takes the session
      // out of the hub. The 1001st waiting frame triggers it.
      beast::get_lowest_layer(ws_).close(ec);
      return;
    }
    // One drain at a time: a websocket stream allows a single write in progress, so later frames
    // just join the queue that the running drain empties.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(strand_, drain(shared_from_this()), asio::detached);
    }
  }


 private:
  // The coroutine frame's copy of `keep_alive` holds the session until the coroutine ends.
  asio::awaitable<void> drain([[maybe_unused]] std::shared_ptr<RealtimeSession> keep_alive) {
    while (!queue_.empty() && !closed_) {
      beast::error_code ec;
      ws_.text(true);
      // The buffer points into the front string, so that element stays queued until the write is
      // done. Frames that send appends meanwhile are safe, since push_back on a deque does not
      // move existing elements.
      co_await ws_.async_write(asio::buffer(queue_.front()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        closed_ = true;
        queue_.clear();
        break;
      }
      queue_.pop_front();
    }
    // No suspension lies between the loop's last check and this line, so send cannot add a frame
    // in between and leave it without a writer.
    writing_ = false;
  }

  // Verifies a token; an empty role means it is not usable.
  std::pair<std::string, Json> identity(const std::string& token) {
    // The publishable key stands for "not signed in", the same as no token, and is compared before
    // the JWT check because it need not be a JWT.
    if (token.empty() || equal_constant_time(token, app_.publishable_key)) return {"anon", {{"role", "anon"}}};
    auto claims = jwt_verify(token, app_.jwt_secret, unix_now());
    if (!claims) return {"", Json()};
    const auto role = claims->value("role", "");
    // Only these three roles may reach tx_settings; a validly signed token naming another role is
    // refused like a bad signature.
    if (role != "anon" && role != "authenticated" && role != "service_role") return {"", Json()};
    return {role, *claims};
  }

  // Decodes one frame of either protocol version by its shape, not by v2_, and acts on its event.
  // Joins with bindings are finished later by admit; the rest is answered before returning.
  void handle(const std::string& text) {
    Json m = parse_json_standard(text);
    std::string join_ref, ref, topic, event;
    Json payload;
    // Refs may come as strings or numbers, so 5 is kept as "5"; other types become empty and are
    // sent back as null.
    auto str = [](const Json& j) { return j.is_string() ? j.get<std::string>() : j.is_number() ? j.dump() : std::string(); };
    if (m.is_array() && m.size() == 5) {
      join_ref = str(m[0]), ref = str(m[1]), topic = str(m[2]), event = str(m[3]), payload = m[4];
    } else if (m.is_object()) {
      join_ref = str(m.value("join_ref", Json())), ref = str(m.value("ref", Json()));
      topic = str(m.value("topic", Json())), event = str(m.value("event", Json()));
      payload = m.value("payload", Json::object());
    } else {
      return;  // not a Phoenix frame
    }
    auto reply = [&](const std::string& status, Json response) {
      send(join_ref, ref, topic, "phx_reply", {{"status", status}, {"response", std::move(response)}});
    };
    if (topic == "phoenix" && event == "heartbeat") return reply("ok", Json::object());
    if (event == "phx_join") {
      const auto& limits = app_.limits.realtime;
      if (text.size() > limits.max_join)
        return reply("error", {{"reason", "join message too large: " + std::to_string(text.size()) + " bytes, at most " +
                                              std::to_string(limits.max_join)}});
      // A topic already joined may be joined again at the limit, since it replaces its entry and
      // adds none.
      if (channels_.size() >= limits.channels_per_connection && !channels_.contains(topic))
        return reply("error", {{"reason", "too many channels: at most " + std::to_string(limits.channels_per_connection) +
                                              " per connection"}});
      Channel ch;
      ch.topic = topic;
      ch.join_ref = join_ref;
      const auto token = payload.is_object() ? str(payload.value("access_token", Json())) : std::string();
      auto [role, claims] = identity(token);
      if (role.empty()) return reply("error", {{"reason", "Invalid JWT"}});
      ch.role = role;
      ch.claims = claims;
      Json echo = Json::array();
      const Json changes = payload.is_object() && payload.contains("config") && payload["config"].is_object()
                               ? payload["config"].value("postgres_changes", Json::array())
                               : Json::array();
      if (!changes.is_array()) return reply("error", {{"reason", "invalid postgres_changes"}});
      if (changes.size() > limits.bindings_per_channel)
        return reply("error", {{"reason", "too many postgres_changes: at most " + std::to_string(limits.bindings_per_channel) +
                                              " per channel"}});
      for (const auto& c : changes) {
        if (!c.is_object()) return reply("error", {{"reason", "invalid postgres_changes"}});
        Binding b;
        // The client gets these ids in the join reply and again in the "ids" of a change, which
        // tells it which of its bindings were hit.
        b.id = next_id_++;
        b.event = str(c.value("event", Json("*")));
        b.schema = str(c.value("schema", Json("public")));
        b.table = str(c.value("table", Json("*")));
        b.filter = str(c.value("filter", Json("")));
        std::string ev = b.event;
        for (auto& ch2 : ev) ch2 = static_cast<char>(std::toupper(static_cast<unsigned char>(ch2)));
        if (ev != "*" && ev != "INSERT" && ev != "UPDATE" && ev != "DELETE")
          return reply("error", {{"reason", "unsupported event " + b.event}});
        if (b.filter.size() > limits.max_filter)
          return reply("error", {{"reason", "filter too long: at most " + std::to_string(limits.max_filter) + " bytes"}});
        if (!b.filter.empty()) {
          const auto eq = b.filter.find("=eq.");
          if (eq == std::string::npos) return reply("error", {{"reason", "only eq filters are supported: " + b.filter}});
          // "room=eq.7" has "=eq." at position 4, so the column is "room" and the value, from
          // position 8, is "7". Later occurrences of "=eq." stay part of the value.
          b.filter_column = b.filter.substr(0, eq);
          b.filter_value = b.filter.substr(eq + 4);
        }
        Json e = {{"id", b.id}, {"event", b.event}, {"schema", b.schema}, {"table", b.table}};
        if (!b.filter.empty()) e["filter"] = b.filter;
        echo.push_back(e);
        ch.bindings.push_back(std::move(b));
      }
      // A channel without bindings receives no changes, so it needs no database check. An earlier
      // subscription under the same topic is removed, or its bindings would go on delivering to
      // the rejoined channel.
      if (ch.bindings.empty()) {
        if (auto old = channels_.find(topic); old != channels_.end()) hub_.unsubscribe(this, topic);
        channels_[topic] = std::move(ch);
        reply("ok", {{"postgres_changes", echo}});
        return;
      }
      // Run as its own coroutine because the admission check waits for the database; run can go on
      // reading frames, heartbeats included, in the meantime.
      asio::co_spawn(strand_, admit(shared_from_this(), std::move(ch), std::move(echo), ref), asio::detached);
      return;
    }
    auto it = channels_.find(topic);
    if (event == "access_token") {
      if (it != channels_.end()) {
        const auto token = payload.is_object() ? str(payload.value("access_token", Json())) : std::string();
        auto [role, claims] = identity(token);
        it->second.token_ok = !role.empty();
        if (!role.empty()) it->second.role = role, it->second.claims = claims;
        // Called for an unusable token too: the empty role makes the hub pause delivery, while the
        // channel keeps its last good role and claims.
        hub_.reidentify(this, topic, role, claims);
      }
      return;
    }
    if (event == "phx_leave") {
      reply("ok", Json::object());
      if (it != channels_.end()) {
        // Sent before the erase, because it reads the join_ref out of the entry.
        send(it->second.join_ref, "", topic, "phx_close", Json::object());
        channels_.erase(it);
        hub_.unsubscribe(this, topic);
      }
      return;
    }
    // Broadcast and presence are not used by the client; acknowledge so it does not wait.
    if (!ref.empty()) reply("ok", Json::object());
  }

  // postgres_changes are for admitted members (and the service role) only: the entry rule is
  // asked of the database as the joining account. The bindings then count against the account.
  asio::awaitable<void> admit([[maybe_unused]] std::shared_ptr<RealtimeSession> keep_alive, Channel ch, Json echo,
                              std::string ref) {
    // Copied out because ch is moved into channels_ below, while the replies after that still need
    // both.
    const auto topic = ch.topic, join_ref = ch.join_ref;
    auto reply = [&](const std::string& status, Json response) {
      send(join_ref, ref, topic, "phx_reply", {{"status", status}, {"response", std::move(response)}});
    };
    // The service role skips the query. An authenticated caller needs a usable sub claim and a
    // "t", PostgreSQL's text form of true; anon is never admitted, and a database error counts as
    // a refusal.
    bool admitted = ch.role == "service_role";
    if (ch.role == "authenticated" && !account_of(ch.role, ch.claims).empty()) {
      try {
        const auto settings = tx_settings(ch.role, ch.claims);
        admitted = co_await app_.with_db([&](Connection& c) {
          return c.transact(settings, "select djt_private.caller_is_active()", {}).get(0, 0) == "t";
        });
      } catch (const std::exception&) {
        admitted = false;
      }
    }
    // The session may have closed during the query. Subscribing after remove has run would leave a
    // hub entry keyed by a dead pointer and an account count that nobody takes back.
    if (closed_) co_return;
    if (!admitted) {
      reply("error", {{"reason", "postgres_changes are for admitted members only"}});
      co_return;
    }
    auto sub = std::make_shared<Subscription>();
    sub->session = weak_from_this();
    sub->topic = topic;
    sub->join_ref = join_ref;
    sub->role = ch.role;
    sub->account = account_of(ch.role, ch.claims);
    sub->claims = ch.claims;
    sub->bindings = ch.bindings;
    // From here to the end nothing suspends. A change matched right after subscribing is posted to
    // this strand and runs later, so it finds the channel in channels_ and its frame follows the
    // "ok" reply.
    if (auto refused = hub_.subscribe(shared_from_this(), std::move(sub)); !refused.empty()) {
      reply("error", {{"reason", refused}});
      co_return;
    }
    channels_[topic] = std::move(ch);
    reply("ok", {{"postgres_changes", echo}});
    // The channel name is what follows the first colon: "realtime:room1" gives "room1". With no
    // colon, npos + 1 wraps to 0 and the whole topic is used.
    send(join_ref, "", topic, "system",
         {{"channel", topic.substr(topic.find(':') + 1)}, {"extension", "postgres_changes"},
          {"message", "Subscribed to PostgreSQL"}, {"status", "ok"}});
  }

 public:
  // A checked change for one of this session's channels.
  void deliver(std::string topic, std::string join_ref, std::vector<long long> hits, Json data) {
    // check_group runs on the strand of one session but delivers to several, so each delivery has
    // to move to its own session's strand before touching channels_ or queue_.
    asio::post(strand_, [self = shared_from_this(), topic = std::move(topic), join_ref = std::move(join_ref),
                         hits = std::move(hits), data = std::move(data)]() mutable {
      if (!self->channels_.contains(topic)) return;  // left meanwhile
      self->send(join_ref, "", topic, "postgres_changes", {{"ids", std::move(hits)}, {"data", std::move(data)}});
    });
  }

 private:
  App& app_;
  RealtimeHub& hub_;
  asio::strand<asio::any_io_executor> strand_;
  websocket::stream<tcp::socket> ws_;
  bool v2_;
  bool closed_ = false;
  bool writing_ = false;
  std::deque<std::string> queue_;
  std::map<std::string, Channel> channels_;
  // Starts at a random multiple of 1000 from 1000 to 256000; a byte of 7 gives 8000. Ids then
  // count up per binding across all channels of the session, so they do not repeat within it.
  long long next_id_ = 1000 + static_cast<long long>(static_cast<unsigned char>(random_bytes(1)[0])) * 1000;
};

// The listener thread uses the mutex and the maps, so it must be joined before they are destroyed;
// destroying a joinable std::thread would also end the process.
RealtimeHub::~RealtimeHub() { stop(); }

void RealtimeHub::add(const std::shared_ptr<RealtimeSession>& s) {
  std::lock_guard lock(mutex_);
  sessions_.insert(s);
}

// Drops the hub's owning reference, so the caller must hold one of its own, as run does with self.
void RealtimeHub::remove(RealtimeSession* s) {
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (it->get() == s) {
      sessions_.erase(it);
      break;
    }
  // Keys sort by session, then topic, and the empty string sorts first, so this starts at the
  // session's first topic and stops at the next session. Each entry gives its channel and bindings
  // back to its account before it goes.
  for (auto it = subscriptions_.lower_bound({s, std::string()}); it != subscriptions_.end() && it->first.first == s;) {
    auto& use = per_account_[it->second->account];
    use.channels -= 1;
    use.bindings -= it->second->bindings.size();
    if (use.channels == 0) per_account_.erase(it->second->account);
    it = subscriptions_.erase(it);
  }
}

// Checks and records in one locked step, so two sessions of an account joining at once cannot both
// take the last place. Example: an account with 3 channels and 10 bindings rejoins a topic with 6
// bindings instead of 4; the totals tested are 3 and 12.
std::string RealtimeHub::subscribe(const std::shared_ptr<RealtimeSession>& s, std::shared_ptr<Subscription> sub) {
  const auto& limits = app_.limits.realtime;
  std::lock_guard lock(mutex_);
  const std::pair key{s.get(), sub->topic};
  auto& use = per_account_[sub->account];
  std::size_t channels = use.channels, bindings = use.bindings;
  auto old = subscriptions_.find(key);
  if (old != subscriptions_.end()) channels -= 1, bindings -= old->second->bindings.size();
  std::string refused;
  if (channels + 1 > limits.channels_per_account)
    refused = "too many channels: at most " + std::to_string(limits.channels_per_account) + " per account";
  else if (bindings + sub->bindings.size() > limits.bindings_per_account)
    refused = "too many postgres_changes: at most " + std::to_string(limits.bindings_per_account) + " per account";
  if (!refused.empty()) {
    // Looking up use may have created an empty entry; a refusal must not leave it behind.
    if (use.channels == 0) per_account_.erase(sub->account);
    return refused;
  }
  use.channels = channels + 1;
  use.bindings = bindings + sub->bindings.size();
  subscriptions_[key] = std::move(sub);
  return {};
}

// Does nothing for a topic without a subscription, which is normal for channels joined without
// bindings.
void RealtimeHub::unsubscribe(RealtimeSession* s, const std::string& topic) {
  std::lock_guard lock(mutex_);
  auto it = subscriptions_.find({s, topic});
  if (it == subscriptions_.end()) return;
  auto& use = per_account_[it->second->account];
  use.channels -= 1;
  use.bindings -= it->second->bindings.size();
  if (use.channels == 0) per_account_.erase(it->second->account);
  subscriptions_.erase(it);
}

void RealtimeHub::reidentify(RealtimeSession* s, const std::string& topic, const std::string& role, const Json& claims) {
  std::lock_guard lock(mutex_);
  auto it = subscriptions_.find({s, topic});
  if (it == subscriptions_.end()) return;
  auto& sub = *it->second;
  // The channel's limits were counted for one account; a token of another stops delivery.
  sub.token_ok = !role.empty() && account_of(role, claims) == sub.account;
  // The new claims bring a new "exp", which dispatch tests; after a rejected token the old ones
  // stay but are not used while token_ok is false.
  if (sub.token_ok) sub.role = role, sub.claims = claims;
}

std::size_t RealtimeHub::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// Checks the key and version, then takes an address slot, then hands the socket to a session and
// waits until it ends. The order matters: a request refused for its key never holds a slot.
asio::awaitable<void> RealtimeHub::serve(tcp::socket socket, http::request<http::string_body> req) {
  const std::string target(req.target());
  const auto qpos = target.find('?');
  const auto query = qpos == std::string::npos ? decltype(parse_query("")){} : parse_query(std::string_view(target).substr(qpos + 1));
  std::string apikey, vsn = "1.0.0";
  for (const auto& [k, v] : query) {
    if (k == "apikey") apikey = v;
    if (k == "vsn") vsn = v;
  }
  // The query parameter wins; the header is the fallback.
  if (apikey.empty()) {
    auto it = req.find("apikey");
    if (it != req.end()) apikey = std::string(it->value());
  }
  if (!equal_constant_time(apikey, app_.publishable_key) || (vsn != "1.0.0" && vsn != "2.0.0")) {
    http::response<http::string_body> res{http::status::unauthorized, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = vsn != "1.0.0" && vsn != "2.0.0" ? R"({"message":"unsupported vsn"})" : R"({"message":"Invalid API key"})";
    res.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  beast::error_code ec;
  // Read before the socket is moved into the session. The text is kept because release needs the
  // same key after the connection is gone.
  const auto address = socket.remote_endpoint(ec).address().to_string();
  if (ec || !admit(address)) {
    http::response<http::string_body> res{http::status::too_many_requests, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = Json{{"message", "too many connections from this address: at most " +
                                      std::to_string(app_.limits.realtime.connections_per_address)}}
                     .dump();
    res.prepare_payload();
    co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  auto session = std::make_shared<RealtimeSession>(app_, *this, std::move(socket), vsn == "2.0.0");
  try {
    // serve stays suspended for the whole connection, so the slot is given back exactly when the
    // session ends, by a normal return or by an exception.
    co_await asio::co_spawn(session->strand(), session->run(std::move(req)), asio::use_awaitable);
  } catch (...) {
    release(address);
    throw;
  }
  release(address);
}

bool RealtimeHub::admit(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto& held = per_address_[address];
  if (held >= app_.limits.realtime.connections_per_address) {
    // The lookup has just created this entry if the limit is zero; erasing it keeps refused
    // addresses from piling up in the map.
    if (held == 0) per_address_.erase(address);
    return false;
  }
  ++held;
  return true;
}

void RealtimeHub::release(const std::string& address) {
  std::lock_guard lock(mutex_);
  // The entry goes with its last connection, so the map holds only addresses that are connected
  // now.
  if (auto it = per_address_.find(address); it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

Expected<void> RealtimeHub::start(const std::string& conninfo) {
  // A trial connection on the caller's thread, so that bad settings come back as an error; the
  // listener itself would only retry every second without telling anyone.
  Connection probe(conninfo);
  if (auto r = probe.connect(); !r) return r;
  listener_ = std::thread([this, conninfo] { listen_loop(conninfo); });
  return {};
}

void RealtimeHub::stop() {
  // The listener sees the flag after at most one 500 ms poll or one-second pause, plus whatever
  // call it is in. A second stop finds the thread already joined.
  stopping_ = true;
  if (listener_.joinable()) listener_.join();
}

// Each turn of the outer loop is one connection; a failure inside leads back to a new connect and
// a new LISTEN. PostgreSQL does not keep notices for absent listeners, so those sent in between
// are not delivered later.
void RealtimeHub::listen_loop(std::string conninfo) {
  while (!stopping_) {
    Connection c(conninfo);
    if (!c.connect()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    try {
      c.exec("listen djt_realtime");
    } catch (const DbException&) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    while (!stopping_ && c.healthy()) {
      pollfd p{PQsocket(c.raw()), POLLIN, 0};
      // The timeout lets the loop look at stopping_ when no notices arrive. An interrupted poll
      // (EINTR) is not treated as a lost connection.
      const int n = poll(&p, 1, 500);
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && !PQconsumeInput(c.raw())) break;
      // One read can bring in several notices, and poll would not report those already buffered by
      // libpq, so all are taken before waiting again.
      while (PGnotify* note = PQnotifies(c.raw())) {
        // Copied first, because PQfreemem releases the text along with the notice.
        std::string payload = note->extra;
        PQfreemem(note);
        dispatch(payload);
      }
    }
  }
}

namespace {

struct Target {
  std::weak_ptr<RealtimeSession> session;
  std::string topic, join_ref;
  std::vector<long long> hits;
};

// Subscribers who share a role, an account and a filter see the same thing of a change.
struct Group {
  std::string role;
  Json claims;
  std::string filter_column, filter_value;
  std::vector<Target> targets;
};

// Asks the database once for the whole group, with the group's role and claims, and sends the
// answer to every target still connected. It ends silently wherever the change cannot be shown.
asio::awaitable<void> check_group(App& app, Json change, Group group) {
  const std::string table = change.value("table", "");
  const std::string type = change.value("type", "");
  const Json ids = change.value("ids", Json::object());
  if (change.value("schema", "") != "public") co_return;
  auto snap = app.catalogue->current();
  const Table* t = snap->table(table);
  if (!t) {
    // An unknown table may be newer than the snapshot, so the catalogue is reloaded once. snap is
    // replaced with it because t points into the snapshot.
    snap = co_await app.with_db([&](Connection& c) { return app.catalogue->reload(c, std::chrono::milliseconds(1000)); });
    t = snap->table(table);
    if (!t) co_return;
  }
  for (auto it = ids.begin(); it != ids.end(); ++it)
    if (!t->has(it.key())) co_return;
  Json filter = Json::object();
  if (!group.filter_column.empty()) {
    if (!t->has(group.filter_column)) co_return;
    filter[group.filter_column] = group.filter_value;
  }
  std::optional<Json> record;
  try {
    const auto settings = tx_settings(group.role, group.claims);
    record = co_await app.with_db([&](Connection& c) -> std::optional<Json> {
      auto r = c.transact(settings, "select djt_private.realtime_record($1, $2, $3::jsonb, $4::jsonb)::text",
                          {table, type, ids.dump(), filter.dump()});
      // No row or a null means this identity may not see the change, or the filter does not hold;
      // the group then gets nothing.
      if (!r.rows() || r.null(0, 0)) return std::nullopt;
      return parse_db_json(r.get(0, 0));
    });
  } catch (const std::exception&) {
    co_return;
  }
  if (!record) co_return;
  const bool deleted = type == "DELETE";
  Json old_record = Json::object();
  if (deleted || type == "UPDATE") {
    // Only the key travels with an old row.
    for (const auto& k : t->primary_key)
      if (ids.contains(k)) old_record[k] = ids[k];
  }
  Json data = {{"schema", "public"}, {"table", table},      {"commit_timestamp", now_text()},
               {"eventType", type},  {"type", type},        {"columns", Json::array()},
               {"errors", nullptr}};
  // An insert carries only record, a delete only old_record, an update both.
  if (!deleted) data["record"] = *record;
  if (deleted || type == "UPDATE") data["old_record"] = old_record;
  for (auto& target : group.targets)
    if (auto s = target.session.lock()) s->deliver(target.topic, target.join_ref, std::move(target.hits), data);
}

}  // namespace

// Runs on the listener thread. It matches under the lock and starts the checks after releasing it,
// so no session waits for the mutex while coroutines are launched.
void RealtimeHub::dispatch(const std::string& payload) {
  Json change = parse_json_standard(payload);
  if (!change.is_object() || !change.contains("table") || !change.contains("type")) return;
  if (!change.contains("ids") || !change["ids"].is_object()) change["ids"] = Json::object();
  const std::string schema = change.value("schema", "");
  const std::string table = change.value("table", "");
  const std::string type = change.value("type", "");
  const Json& ids = change["ids"];
  const auto now = unix_now();
  std::map<std::string, Group> groups;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, sub] : subscriptions_) {
      if (!sub->token_ok) continue;
      // Tested for every change, because no timer ends a subscription when its token runs out.
      // Claims without a numeric "exp" do not expire here.
      if (sub->claims.contains("exp") && sub->claims["exp"].is_number() && sub->claims["exp"].get<double>() <= now)
        continue;  // an expired token stops delivery until the client sends a fresh one
      // One target per distinct filter of the channel, carrying the ids of its bindings.
      std::map<std::pair<std::string, std::string>, std::vector<long long>> by_filter;
      for (const auto& b : sub->bindings) {
        if (b.schema != "*" && b.schema != schema) continue;
        if (b.table != "*" && b.table != table) continue;
        if (b.event != "*" && b.event != type) continue;
        // Filters are judged on the notice's columns only: every binding of an account that passes
        // for one change names the same values, so an account's checks per change stay a handful
        // however many bindings it holds.
        if (!b.filter_column.empty() &&
            (!ids.contains(b.filter_column) || as_text(ids[b.filter_column]) != b.filter_value))
          continue;
        // Two unfiltered bindings and one on "id=eq.7" that all match give two entries: one with
        // two ids, one with one. The filters need separate database checks, the ids of one filter
        // do not.
        by_filter[{b.filter_column, b.filter_value}].push_back(b.id);
      }
      for (auto& [filter, hits] : by_filter) {
        const auto group_key = sub->role + '\n' + sub->account + '\n' + filter.first + '\n' + filter.second;
        auto& g = groups[group_key];
        // The first subscription sets the group's identity. Later ones share its role and account,
        // so their own claims are not needed.
        if (g.targets.empty()) g.role = sub->role, g.claims = sub->claims, g.filter_column = filter.first, g.filter_value = filter.second;
        g.targets.push_back({sub->session, sub->topic, sub->join_ref, std::move(hits)});
      }
    }
  }
  for (auto& [key, group] : groups) {
    // A group is created only together with its first target, so front() exists. That session's
    // strand merely hosts the check; results reach the other sessions through deliver.
    auto first = group.targets.front().session.lock();
    if (!first) continue;
    asio::co_spawn(first->strand(), check_group(app_, change, std::move(group)), asio::detached);
  }
}

}  // namespace djt::cloud
