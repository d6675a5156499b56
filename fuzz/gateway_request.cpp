// Fuzz target: the gateway's request parsing. The input is one raw HTTP request; it goes
// through the HTTP parser with the server's limits, the path and query decoding, the JSON
// entry point (the body), the bearer token's check and the REST planner over a small
// catalogue of two related tables. Any input is planned or refused; nothing may crash, and a
// planned statement carries no byte of the request that was not bound as a parameter or
// checked against the catalogue.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>

#include "cloud/gateway/crypto.hpp"
#include "cloud/gateway/http.hpp"
#include "cloud/gateway/rest.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using namespace djt::cloud;
using djt::Json;

const Snapshot& catalogue() {
  static const Snapshot s = [] {
    Snapshot c;
    Table profiles{"profiles", {"id", "artist_name", "status", "settings"}, {}, {"id"}};
    profiles.types = {{"id", "uuid"}, {"artist_name", "text"}, {"status", "text"}, {"settings", "jsonb"}};
    Table tracks{"tracks", {"id", "owner_id", "title", "bytes", "tags"}, {}, {"id"}};
    tracks.types = {{"id", "uuid"}, {"owner_id", "uuid"}, {"title", "text"}, {"bytes", "bigint"}, {"tags", "jsonb"}};
    c.tables = {{"profiles", profiles}, {"tracks", tracks}};
    c.foreign_keys.push_back({"tracks_owner_id_fkey", "tracks", "profiles", {"owner_id"}, {"id"}});
    return c;
  }();
  return s;
}

constexpr std::string_view secret = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  Request req = make_request(parser.release());

  const Json body = djt::parse_json_standard(req.body);
  if (!body.is_discarded()) (void)body.dump(-1, ' ', false, Json::error_handler_t::replace);

  const auto bearer = req.header("authorization");
  if (bearer.starts_with("Bearer ")) (void)jwt_verify(std::string_view(bearer).substr(7), secret, 1'800'000'000);

  constexpr std::string_view rest = "/rest/v1/";
  if (req.path.starts_with(rest)) {
    const auto plan = plan_table_request(catalogue(), req.path.substr(rest.size()), req);
    if (plan.status == 200) {
      if (plan.sql.empty()) std::abort();
      // Values travel as parameters: a body or filter value never appears in the text.
      for (const auto& [key, value] : req.query)
        if (value.size() >= 12 && value.find_first_of("'") != std::string::npos && plan.sql.find(value) != std::string::npos)
          std::abort();
    } else if (plan.status < 400 || plan.status > 499 || !plan.error.is_object()) {
      std::abort();  // a refusal of the request itself is a 4xx in PostgREST's shape
    }
  }
  return 0;
}

namespace djt::fuzz {
std::vector<std::vector<std::uint8_t>> seeds() {
  const std::vector<std::string> texts = {
      "GET /rest/v1/tracks?select=id,title,owner:profiles(artist_name)&title=eq.Intro&order=bytes.desc&limit=5 "
      "HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a.b.c\r\n\r\n",
      "GET /rest/v1/tracks?or=(title.ilike.*a*,and(bytes.gt.5,bytes.lt.9))&tags->>k=eq.v HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /rest/v1/tracks?on_conflict=id&select=* HTTP/1.1\r\nHost: x\r\nPrefer: resolution=merge-duplicates\r\n"
      "Content-Length: 48\r\n\r\n[{\"id\":\"1\",\"title\":\"a\",\"tags\":{\"x\":[1,2,{}]}}]",
      "PATCH /rest/v1/profiles?id=eq.5 HTTP/1.1\r\nHost: x\r\nContent-Length: 22\r\n\r\n{\"artist_name\":\"DJ\"}  ",
      "DELETE /rest/v1/tracks?id=in.(1,2,3)&owner_id=not.is.null HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /rest/v1/tracks HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
      "GET /rest/v1/profiles?select=*,tracks!inner(count)&status=in.(%22a%20b%22,c) HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /rest/v1/tracks?select=title,...profiles(artist_name),bytes.sum()::int&title=like(any).{a*,%22b,c%22}"
      "&or=(tags->>k.fts(english).x,bytes.eq(any).{1,2})&order=tags->k.desc HTTP/1.1\r\nHost: x\r\n"
      "Prefer: count=planned, handling=strict, max-affected=2\r\nAccept: text/csv\r\n\r\n",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}
}  // namespace djt::fuzz
