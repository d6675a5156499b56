#pragma once
// A small HTTP/1.1 server on a free loopback port for tests: every request goes to one
// handler, which answers with a status and body or with raw bytes (to send broken answers).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace djt::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  [[nodiscard]] std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, exactly these bytes are written and the connection is closed.
  std::optional<std::string> raw;
  // When set, the connection is closed without any answer.
  bool drop = false;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] std::string base_url() const;  // http://127.0.0.1:PORT
  [[nodiscard]] unsigned short port() const;
  [[nodiscard]] std::vector<HttpRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port that nothing listens on (bound, then released).
[[nodiscard]] unsigned short unused_port();

}  // namespace djt::testing
