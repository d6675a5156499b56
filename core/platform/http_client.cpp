/*
 * Performs HTTP requests with libcurl and turns each into an Outcome. `send` checks the headers,
 * borrows an easy handle, sets its options and runs the transfer, while on_header and on_body fill
 * a Transfer and return 0 to stop curl once the answer is ruled out. Then it gives the handle back
 * and merges curl's code with the failure the callbacks noted, which takes precedence. The async
 * methods run `send` on a blocking pool and build on one another. A process-wide flag, polled
 * during transfers, stops them all.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace djt::http {
namespace {

// Nothing here sets it back to false, so after a stop no later request gets through.
std::atomic<bool> aborting{false};

// curl asks at every piece of data, and about once a second while it waits.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return aborting.load() ? 1 : 0; }

// The result is kept in a static, so a failed set-up is reported to later callers too, without
// another try.
Expected<void> global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  return {};
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Line ends are stripped only at the back, where header lines carry their CR LF. A blank line
// trims to nothing, which is how on_header finds the end of a header block.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Serves only the error text in `send`; an unlisted status shows as its number alone.
const char* reason_phrase(long status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// What one transfer has seen so far; filled by the curl callbacks.
struct Transfer {
  const Request* request = nullptr;
  bool follow_redirects = false;
  // Set by a callback just before it stops the transfer. Curl then reports a mere write error, so
  // the real cause has to be kept here.
  Failure failure = Failure::none;
  std::string error;
  Response response;
  bool headers_done = false;  // the final answer's headers are complete
  std::FILE* file = nullptr;
};

// 304 is left out because it names no new address; on_header takes it as a final answer, which
// fails as not 2xx.
bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Curl calls this once per header line, including the blank one that ends the block. The data is
// not null-terminated, so its length must be carried along.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {  // a new answer (after a redirect or a 1xx) starts afresh
    // Otherwise a length or content type from a redirect would be taken for the final answer's.
    t.response = Response{};
    const auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      // `HTTP/1.1 404 Not Found` and `HTTP/2 404` both give 404. A line without a space leaves 0,
      // which later fails as not 2xx.
      const auto digits = line.substr(space + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), status);
    }
    t.response.status = status;
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    const auto name = lower(trim(line.substr(0, colon)));
    const auto value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      std::uint64_t declared = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
      // A value that is not wholly decimal, or overflows 64 bits, leaves the length undeclared;
      // on_body still enforces the cap.
      if (ec == std::errc() && end == value.data() + value.size()) t.response.declared_length = declared;
    } else if (name == "content-type") {
      t.response.content_type = std::string(value);
    }
    return length;
  }
  if (!trim(line).empty()) return length;
  // End of one answer's headers.
  const long status = t.response.status;
  // Interim answers and redirects being followed are not final, so curl is told to carry on to the
  // next status line. With redirects off, a 302 falls through and fails on its status.
  if (status >= 100 && status < 200) return length;
  if (t.follow_redirects && is_redirect(status)) return length;
  t.headers_done = true;
  if (status < 200 || status > 299) {
    t.failure = Failure::status;
    return 0;  // the error body is not read
  }
  // A length equal to the cap passes.
  if (t.response.declared_length && *t.response.declared_length > t.request->max_body) {
    t.failure = Failure::declared_too_large;
    t.error = "response declares " + std::to_string(*t.response.declared_length) + " bytes, more than the " +
              std::to_string(t.request->max_body) + " allowed";
    return 0;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Checked before the piece is used, so no more than max_body bytes are kept even when no length
  // was declared. With a cap of 100 and 90 received, a piece of 20 is dropped whole.
  if (t.response.body_size + length > t.request->max_body) {
    t.failure = Failure::too_large;
    t.error = "response body exceeds " + std::to_string(t.request->max_body) + " bytes";
    return 0;
  }
  t.response.body_size += length;
  // Runs before the piece is stored, so on_chunk has also seen a piece whose file write then
  // fails.
  if (t.request->on_chunk) t.request->on_chunk(std::string_view(data, length));
  if (t.file != nullptr) {
    if (std::fwrite(data, 1, length, t.file) != length) {
      t.failure = Failure::file;
      t.error = std::string("cannot write ") + t.request->body_file->string() + ": " + std::strerror(errno);
      return 0;
    }
  } else {
    t.response.body.append(data, length);
  }
  return length;
}

}  // namespace

// Shared by all copies of a Client; the idle handles are freed when the last copy goes. The mutex
// guards only the idle list, as the options stay unchanged after `create`.
struct Client::Impl {
  ClientOptions options;
  std::mutex mutex;
  std::vector<CURL*> idle;

  ~Impl() {
    for (auto* handle : idle) curl_easy_cleanup(handle);
  }

  // The reset clears the last request's options but keeps its open connections, so a request to
  // the same host can reuse one. With none idle a new handle is made outside the lock; it may be
  // null, which `send` checks.
  CURL* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        curl_easy_reset(handle);
        return handle;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* handle) {
    std::lock_guard lock(mutex);
    idle.push_back(handle);
  }
};

Expected<Client> Client::create(ClientOptions options) {
  if (auto ready = global_init(); !ready) return std::move(ready).take_error();
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  // Proves that a handle can be made, then waits in the idle list for the first request.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return fail("cannot create an HTTP handle");
  impl->idle.push_back(probe);
  return Client(std::move(impl));
}

const ClientOptions& Client::options() const noexcept { return impl_->options; }

// Runs one request on the calling thread. An early return must hand back what was taken so far:
// nothing while headers are checked, the handle if the body file cannot be created.
Outcome Client::send(const Request& request) const {
  Transfer t;
  t.request = &request;
  t.follow_redirects = impl_->options.follow_redirects;
  Outcome outcome;

  for (const auto& [name, value] : request.headers) {
    // The value is never quoted back: it may be a secret.
    if (!valid_header_name(name)) outcome.error = "invalid HTTP header name";
    else if (!valid_header_value(value)) outcome.error = "invalid value for HTTP header `" + name + "`";
    if (!outcome.error.empty()) {
      outcome.failure = Failure::transport;
      return outcome;
    }
  }

  CURL* handle = impl_->take();
  if (handle == nullptr) {
    outcome.failure = Failure::transport;
    outcome.error = "cannot create an HTTP handle";
    return outcome;
  }
  if (request.body_file) {
    // Opening truncates the file before the transfer starts, and a partial file is not removed on
    // failure, so callers must go by the outcome and not by the file's presence.
    t.file = std::fopen(request.body_file->c_str(), "wb");
    if (t.file == nullptr) {
      impl_->give_back(handle);
      outcome.failure = Failure::file;
      outcome.error = "cannot create " + request.body_file->string() + ": " + std::strerror(errno);
      return outcome;
    }
  }

  char error_text[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // Curl copies each string into the list, so the temporary may go; the list itself must live
  // until the transfer ends.
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // A name with no value removes curl's own `Expect: 100-continue`, which can hold back a body
  // while curl waits for a go-ahead.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for time-outs, which do not mix with transfers on several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, impl_->options.user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->options.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  // Progress calls are off by default in curl; without this, on_progress would not run and a stop
  // would miss transfers in flight.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  if (impl_->options.follow_redirects) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (request.method == "POST") {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    const std::string& body = request.body ? *request.body : std::string();
    // The explicit size lets a body holding NUL bytes go out whole.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? body.size() : 0));
    // Curl keeps this pointer without copying, so it must come from the request, which outlives
    // the transfer; `body` ends with this block. A POST without a body still needs a pointer, or
    // curl would ask its read callback for data.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
  } else if (request.method != "GET") {
    // This changes only the method word; setting the post fields below is what attaches a body.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->c_str());
    }
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);

  // A stop already under way fails the request before it starts.
  const CURLcode code = aborting.load() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(handle);
  // The handle lives on in the idle list while the header list and error buffer do not, so both
  // pointers are cleared before it is given back.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  impl_->give_back(handle);

  if (t.file != nullptr) {
    // Closing flushes buffered data, so a full disk may show only here. An earlier failure keeps
    // its own text.
    if (std::fclose(t.file) != 0 && t.failure == Failure::none && code == CURLE_OK) {
      t.failure = Failure::file;
      t.error = "cannot write " + request.body_file->string() + ": " + std::strerror(errno);
    }
  }

  // Curl's detailed text is preferred; the general one serves when the buffer stayed empty, as
  // when a stop skipped the transfer.
  const std::string curl_text = error_text[0] != 0 ? std::string(error_text) : std::string(curl_easy_strerror(code));
  if (t.failure == Failure::status) {
    const long status = t.response.status;
    const std::string reason = reason_phrase(status);
    // Gives `HTTP status 404 Not Found for url (...)`, or `HTTP status 418 for url (...)` for a
    // status without a phrase.
    t.error = "HTTP status " + std::to_string(status) + (reason.empty() ? "" : " " + reason) + " for url (" +
              request.url + ")";
  } else if (t.failure == Failure::none && code != CURLE_OK) {
    // The same time-out is a transport failure before the final headers are complete and a body
    // failure after them.
    t.failure = t.headers_done ? Failure::body : Failure::transport;
    t.error = t.headers_done ? "error reading response body: " + curl_text
                             : "error sending request for url (" + request.url + "): " + curl_text;
  }
  outcome.failure = t.failure;
  outcome.error = std::move(t.error);
  // Handed over on failure too, so a caller can still read the status.
  outcome.response = std::move(t.response);
  return outcome;
}

// The request is taken by value so that it lives in the coroutine frame the job refers to.
asio::awaitable<Outcome> Client::send_async(asio::thread_pool& pool, Request request) const {
  // The job only points into this frame (which keeps the handles alive): GCC 12 mishandles
  // coroutine temporaries that own memory.
  const Client self = *this;
  const auto job = [&self, &request] { return self.send(request); };
  Outcome outcome = co_await run_blocking(pool, job);
  co_return outcome;
}

asio::awaitable<Expected<std::string>> Client::fetch_text(asio::thread_pool& pool, std::string url,
                                                          std::uint64_t max_body) const {
  Request request;
  request.url = std::move(url);
  request.max_body = max_body;
  auto outcome = co_await send_async(pool, std::move(request));
  if (!outcome.ok()) co_return fail(std::move(outcome.error));
  co_return std::move(outcome.response.body);
}

asio::awaitable<Expected<Json>> Client::fetch_json(asio::thread_pool& pool, std::string url,
                                                   std::uint64_t max_body) const {
  auto text = co_await fetch_text(pool, std::move(url), max_body);
  // The error is moved across because the two Expected types differ.
  if (!text) co_return std::move(text).take_error();
  co_return parse_json_body(*text);
}

bool valid_header_name(std::string_view name) noexcept {
  static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           marks.find(c) != std::string_view::npos;
  });
}

bool valid_header_value(std::string_view value) noexcept {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// Works on bytes, so `é` in UTF-8 becomes `%C3%A9`. A slash is encoded as well, which suits a
// single path segment or query value but not a whole URL.
std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte is the worst case, so the string does not grow again.
  out.reserve(text.size() * 3);
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // For a slash, 0x2F, the high half is 2 and the low half 15, giving `%2F`.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string decoding_error(std::string_view detail) { return "error decoding response body: " + std::string(detail); }

Expected<Json> parse_json_body(std::string_view body) {
  auto parsed = parse_json_checked(body);
  if (!parsed) return fail(decoding_error(parsed.error()));
  return parsed;
}

// Only sets the flag and returns without waiting: a running transfer sees it at its next
// on_progress call, a later one just before it would start.
void abort_all_requests() noexcept { aborting = true; }

}  // namespace djt::http
