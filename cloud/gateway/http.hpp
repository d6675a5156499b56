#pragma once
// Requests and answers as the handlers see them.
#include <boost/beast/http.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json_input.hpp"

namespace djt::cloud {

namespace http = boost::beast::http;

struct Request {
  http::verb method = http::verb::get;
  std::string method_text;
  std::string path;  // decoded path without the query
  std::string raw_path;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  http::fields headers;
  std::string body;
  std::string peer;  // the client's address, for limits that count per address

  std::string header(std::string_view name) const {
    auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [k, v] : query)
      if (k == name) return v;
    return std::nullopt;
  }
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this byte range of a file.
  std::optional<std::filesystem::path> file;
  std::uint64_t file_offset = 0, file_length = 0;

  Response& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// A body that is JSON text already (as the database wrote it).
inline Response json_text_response(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.header("Content-Type", "application/json; charset=utf-8");
  r.body = std::move(body);
  return r;
}

inline Response json_response(unsigned status, const Json& body) {
  return json_text_response(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A parsed HTTP message as the handlers see it: the path decoded, the query split and decoded.
Request make_request(http::request<http::string_body>&& msg);

std::string url_decode(std::string_view text, bool plus_is_space = true);
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace djt::cloud
