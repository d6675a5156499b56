#pragma once
// The one HTTP client of the core, on libcurl. Every request is bounded by a whole-request
// time-out and a cap on the body it will accept; bodies go to memory or stream to a file.
//
// Requests are blocking calls on a curl easy handle; async code runs them on the blocking
// pool (`send_async`), so a worker thread never waits on the network. A client may be shared
// between threads: each request takes its own handle (reusing an idle one, which keeps its
// connection cache).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"

namespace djt::http {

struct ClientOptions {
  std::string user_agent;
  std::chrono::milliseconds timeout{30000};  // the whole request, connection to last byte
  bool follow_redirects = false;            // at most 5 hops, http and https only
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; set a Content-Type header with it
  std::uint64_t max_body = 16u << 20;  // larger answers (declared or actual) fail
  // When set, the body streams into this file (created or truncated) instead of memory.
  std::optional<std::filesystem::path> body_file;
  // Sees every piece of the body as it arrives (e.g. to hash a download).
  std::function<void(std::string_view)> on_chunk;
};

// Where a request stopped; the updater words each case for the member.
enum class Failure {
  none,
  transport,           // nothing usable came back: bad URL or header, refused, time-out before headers
  status,              // the answer's status is not 2xx
  declared_too_large,  // Content-Length above max_body; the body was not read
  too_large,           // the body grew past max_body
  body,                // the headers came but the body broke off (time-out, reset, short)
  file,                // the body file could not be created or written
};

struct Response {
  long status = 0;
  std::optional<std::uint64_t> declared_length;
  std::string content_type;
  std::string body;  // empty when streamed to a file
  std::uint64_t body_size = 0;
};

struct Outcome {
  Failure failure = Failure::none;
  std::string error;  // the client's text for the failure
  Response response;
  [[nodiscard]] bool ok() const noexcept { return failure == Failure::none; }
};

class Client {
 public:
  // Fails with curl's text when the library cannot be set up.
  [[nodiscard]] static Expected<Client> create(ClientOptions options);

  // Blocking; safe to call from several threads at once.
  [[nodiscard]] Outcome send(const Request& request) const;
  [[nodiscard]] asio::awaitable<Outcome> send_async(asio::thread_pool& pool, Request request) const;

  // GET, fail on a non-2xx status, parse the body as JSON.
  [[nodiscard]] asio::awaitable<Expected<Json>> fetch_json(asio::thread_pool& pool, std::string url,
                                                           std::uint64_t max_body = 16u << 20) const;
  // GET, fail on a non-2xx status, return the body as text.
  [[nodiscard]] asio::awaitable<Expected<std::string>> fetch_text(asio::thread_pool& pool, std::string url,
                                                                  std::uint64_t max_body = 16u << 20) const;

  [[nodiscard]] const ClientOptions& options() const noexcept;

 private:
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A header name is a token; a value holds no control character but tab (a CR or LF would
// start another header line, a NUL would cut the value short). Requests breaking either are
// refused before anything is sent.
[[nodiscard]] bool valid_header_name(std::string_view name) noexcept;
[[nodiscard]] bool valid_header_value(std::string_view value) noexcept;

// Ends every request in flight, and fails every later one, within a fraction of a second:
// the process is stopping and its blocking pool must empty.
void abort_all_requests() noexcept;

// Percent-encodes everything but the unreserved characters (RFC 3986).
[[nodiscard]] std::string url_encode(std::string_view text);

// The decoding failure text for a body that is not what was expected.
[[nodiscard]] std::string decoding_error(std::string_view detail);

// Parses a body as JSON; the failure is the decoding text.
[[nodiscard]] Expected<Json> parse_json_body(std::string_view body);

}  // namespace djt::http
