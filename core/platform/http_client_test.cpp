/*
 * Runs an HTTP client against a small server inside the test process and compares what the two
 * sides saw. Each test starts a server with a handler that picks the reply, sends requests to its
 * base_url(), then checks the outcome and, in some tests, the requests the server recorded. send()
 * is called directly for statuses, limits, headers and streaming, while fetch_json() runs as a
 * task on a Runtime. Data that a handler captures by reference is declared before the server, so
 * it outlives the handler.
 */
#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/testing/http_server.hpp"
#include "platform/testing/run_task.hpp"

namespace {

namespace asio = boost::asio;

using djt::http::Client;
using djt::http::Failure;
using djt::http::Request;
using djt::testing::HttpReply;
using djt::testing::HttpRequest;
using djt::testing::HttpServer;
using namespace std::chrono_literals;

Client make_client(std::chrono::milliseconds timeout = 5000ms) {
  auto client = Client::create({.user_agent = "DJTarsel/test", .timeout = timeout});
  EXPECT_TRUE(client.ok());
  // Calling value() on an rvalue lets the client be moved out of the result instead of copied.
  return std::move(client).value();
}

TEST(HttpClient, PostsJsonWithUserAgentAndHeaders) {
  HttpServer server([](const HttpRequest&) { return HttpReply{.status = 204}; });
  const auto outcome = make_client().send(Request{.method = "POST",
                                                  .url = server.base_url() + "/rest/v1/rpc/x",
                                                  .headers = {{"apikey", "k"}, {"Content-Type", "application/json"}},
                                                  .body = R"({"a":1})"});
  // A 204 reply carries no body and must still count as success.
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_EQ(outcome.response.status, 204);
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/rest/v1/rpc/x");
  // The user agent comes from the options in make_client(), not from the headers of this request.
  EXPECT_EQ(seen.header("user-agent"), "DJTarsel/test");
  EXPECT_EQ(seen.header("apikey"), "k");
  EXPECT_EQ(seen.body, R"({"a":1})");
}

TEST(HttpClient, FailuresAreTold) {
  // Twice the 1000-byte cap used below. It is sent without a Content-Length, so the client can
  // notice the excess only by counting bytes as they arrive.
  const std::string big(2000, 'x');
  // Raw replies spell out the header block, so the declared length can differ from what is sent.
  // /declared announces 5000 bytes and /short announces 100, yet both send three. With a cap of
  // 1000 the first fails on its header alone, while the second passes that check and fails when
  // the body ends 97 bytes early.
  HttpServer server([&](const HttpRequest& r) {
    if (r.target == "/missing") return HttpReply{.status = 404, .body = "nope"};
    if (r.target == "/declared") return HttpReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nabc"};
    if (r.target == "/undeclared") return HttpReply{.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big};
    if (r.target == "/short") return HttpReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"};
    if (r.target == "/slow") {
      // Longer than the client's 700 ms, so the time-out strikes before the reply exists.
      std::this_thread::sleep_for(1500ms);
      return HttpReply{.body = "late"};
    }
    return HttpReply{.body = "ok"};
  });
  const auto client = make_client(700ms);
  struct Case {
    std::string name, path;
    Failure failure;
    std::string text;
  } cases[] = {
      {"error status names the status", "/missing", Failure::status, "HTTP status 404 Not Found for url ("},
      {"declared length above the cap", "/declared", Failure::declared_too_large, "response declares 5000 bytes"},
      {"body growing past the cap", "/undeclared", Failure::too_large, "response body exceeds 1000 bytes"},
      {"body cut short", "/short", Failure::body, "error reading response body: "},
      {"whole-request time-out", "/slow", Failure::transport, "error sending request for url ("},
  };
  // The expected text is searched for, not compared whole: the full message goes on with details
  // such as the URL, whose port is known only at run time.
  for (const auto& c : cases) {
    const auto outcome = client.send(Request{.url = server.base_url() + c.path, .max_body = 1000});
    EXPECT_EQ(outcome.failure, c.failure) << c.name << ": " << outcome.error;
    EXPECT_NE(outcome.error.find(c.text), std::string::npos) << c.name << ": " << outcome.error;
  }
  // No server listens on this port, so the connection itself fails and there is no status to
  // report.
  const auto refused = client.send(Request{.url = "http://127.0.0.1:" + std::to_string(djt::testing::unused_port())});
  EXPECT_EQ(refused.failure, Failure::transport);
  // A scheme other than HTTP and a string that is no URL are reported as transport failures too,
  // so callers need no separate case for them.
  const auto other_scheme = client.send(Request{.url = "file:///etc/passwd"});
  EXPECT_EQ(other_scheme.failure, Failure::transport);
  const auto garbage = client.send(Request{.url = "not a url"});
  EXPECT_EQ(garbage.failure, Failure::transport);
}

TEST(HttpClient, HeadersThatWouldBreakTheHeaderBlockAreRefusedUnsent) {
  // This handler would accept whatever arrives, so a refusal below can come only from the client.
  HttpServer server([](const HttpRequest&) { return HttpReply{.status = 204}; });
  const auto client = make_client();
  using namespace std::string_literals;
  struct Case {
    std::string why, name, value, error;
  } cases[] = {
      {"CR LF in a token adds a header line", "Authorization", "Bearer abc\r\nX-Admin: 1", "invalid value for HTTP header `Authorization`"},
      {"a lone LF", "apikey", "abc\ndef", "invalid value for HTTP header `apikey`"},
      {"a NUL cuts the value short", "apikey", "abc\0def"s, "invalid value for HTTP header `apikey`"},
      {"DEL", "apikey", "abc\x7f", "invalid value for HTTP header `apikey`"},
      {"a colon in the name", "X-A: b", "c", "invalid HTTP header name"},
      {"an empty name", "", "c", "invalid HTTP header name"},
  };
  // The messages for bad values name the header but leave out its value, which may be a token. The
  // NUL case needs the s suffix: a plain literal would end at the NUL and arrive as a harmless
  // "abc".
  for (const auto& c : cases) {
    const auto outcome = client.send(Request{.method = "POST", .url = server.base_url() + "/x", .headers = {{c.name, c.value}}});
    EXPECT_EQ(outcome.failure, Failure::transport) << c.why;
    EXPECT_EQ(outcome.error, c.error) << c.why;
  }
  // Shows that the refusals came before sending: not one of the six requests reached the server.
  EXPECT_TRUE(server.requests().empty());
  // Tabs and text beyond ASCII are ordinary value bytes.
  const auto sent = client.send(Request{.url = server.base_url() + "/y", .headers = {{"X-Note", "a\tb \xc3\xb1"}}});
  ASSERT_TRUE(sent.ok()) << sent.error;
  // Index 0 is the /y request, because the refused ones left no record.
  EXPECT_EQ(server.requests().at(0).header("x-note"), "a\tb \xc3\xb1");
}

TEST(HttpClient, StreamsToAFileAndShowsEveryPiece) {
  std::string payload;
  // The repeating alphabet makes a lost or swapped piece visible, as the letters after it usually
  // no longer line up.
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>('a' + i % 26);
  HttpServer server([&](const HttpRequest&) { return HttpReply{.content_type = "application/zip", .body = payload}; });
  // The process id keeps test processes running at the same time from writing to one file.
  const auto file = std::filesystem::temp_directory_path() / ("djt-http-" + std::to_string(::getpid()) + ".bin");
  std::string seen;
  const auto outcome = make_client().send(Request{.url = server.base_url() + "/a.zip",
                                                  .body_file = file,
                                                  .on_chunk = [&](std::string_view piece) { seen += piece; }});
  ASSERT_TRUE(outcome.ok()) << outcome.error;
  // With body_file set, the bytes go to the file and body stays empty, so body_size is where the
  // length is found. The pieces given to on_chunk must join up to the same bytes.
  EXPECT_EQ(outcome.response.body_size, payload.size());
  EXPECT_TRUE(outcome.response.body.empty());
  EXPECT_EQ(seen, payload);
  // Reading right after send() returns also checks that the client has flushed its output by then.
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), payload);
  std::filesystem::remove(file);
}

TEST(HttpClient, OneClientServesManyThreadsFromTheBlockingPool) {
  // The reply echoes the request path, so an answer handed to the wrong caller would show.
  HttpServer server([](const HttpRequest& r) { return HttpReply{.body = "{\"path\":\"" + r.target + "\"}"}; });
  djt::Runtime runtime(2, 4);
  const auto client = make_client();
  // Declared after the runtime and the client, so it is destroyed first. Futures from std::async
  // wait for their task in the destructor, which keeps both alive for the tasks even if an
  // assertion leaves the test early.
  std::vector<std::future<djt::Expected<djt::Json>>> answers;
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop changes it while the tasks run.
    answers.push_back(std::async(std::launch::async, [&, i] {
      return djt::testing::run_task(runtime.workers(),
                                    client.fetch_json(runtime.blocking(), server.base_url() + "/" + std::to_string(i)));
    }));
  }
  for (int i = 0; i < 16; ++i) {
    // Requests may finish in any order, but answers[i] belongs to path i.
    auto json = answers[i].get();
    ASSERT_TRUE(json.ok()) << json.error();
    EXPECT_EQ((*json)["path"], "/" + std::to_string(i));
  }
  EXPECT_FALSE(djt::http::parse_json_body("{\"a\":").ok());
  // Bytes outside the unreserved set are escaped one by one: ñ is two bytes in UTF-8 and becomes
  // %C3%B1. The slash is escaped as well, so the result fits a single path segment or query value.
  EXPECT_EQ(djt::http::url_encode("a b&c=ñ/é~"), "a%20b%26c%3D%C3%B1%2F%C3%A9~");
}

TEST(HttpClient, AnAnswerNestedTooDeeplyIsAnErrorAndTheNextOneIsRead) {
  // 100,000 levels against a bound of 256, in only 200,000 bytes of text.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  HttpServer server([&](const HttpRequest& r) { return HttpReply{.body = r.target == "/deep" ? deep : "{\"ok\":true}"}; });
  djt::Runtime runtime(1, 1);
  const auto client = make_client();
  auto fetch = [&](const std::string& path) {
    return djt::testing::run_task(runtime.workers(), client.fetch_json(runtime.blocking(), server.base_url() + path));
  };
  const auto refused = fetch("/deep");
  ASSERT_FALSE(refused.ok());
  // The client puts its own prefix before the message of parse_json_checked().
  EXPECT_EQ(refused.error(), "error decoding response body: parse error: JSON nested deeper than 256 levels");
  // The same client and runtime must still work after the refusal.
  const auto next = fetch("/plain");
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ((*next)["ok"], true);
}

}  // namespace
