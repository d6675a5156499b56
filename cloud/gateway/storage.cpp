// Storage (/storage/v1): objects on disk under the data folder, their rows in
// storage.objects, signed addresses as HMAC-signed tokens with an expiry.
#include <sys/stat.h>

#include <fstream>
#include <tuple>

#include "cloud/gateway/app.hpp"
#include "cloud/gateway/crypto.hpp"
#include "cloud/gateway/tx.hpp"
#include "platform/byte_range.hpp"

namespace djt::cloud {

namespace {
namespace fs = std::filesystem;

// The status appears twice, as the HTTP status and as text in the body, where storage clients look
// for it.
Response storage_error(unsigned status, const std::string& error, const std::string& message) {
  return json_response(status, {{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}});
}

// Neither dots nor slashes are allowed, so a bucket is exactly one folder name below the storage
// folder in `object_path`.
bool valid_bucket(const std::string& b) {
  if (b.empty() || b.size() > 63) return false;
  for (char c : b)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// Object names become paths on disk: no empty, "." or ".." segments, no control bytes.
bool valid_name(const std::string& n) {
  // Lengths are counted in bytes: 1024 for the whole name and 255 for each segment.
  if (n.empty() || n.size() > 1024 || n.front() == '/' || n.back() == '/') return false;
  std::size_t start = 0;
  // Walks the name segment by segment: "a//b" fails on its empty second segment and "a/../b" on
  // its "..". Without this check a name could lead `object_path` out of its bucket.
  while (start <= n.size()) {
    const auto slash = n.find('/', start);
    const auto seg = n.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.size() > 255) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

// Derives the key for signed addresses from the JWT secret and a fixed label. Nothing is stored:
// signing and checking each compute it again, so changing the secret voids the addresses already
// handed out.
std::string sign_key(const App& app) { return hmac_sha256(app.jwt_secret, "storage-signed-urls"); }

// What an upload must satisfy. A `size_limit` of -1 means no limit and an empty `mime_types`
// admits every type. With `found` false the other fields hold only their defaults, so an unknown
// bucket reads as not public.
struct Bucket {
  bool found = false, is_public = false;
  long long size_limit = -1;
  std::vector<std::string> mime_types;
};

Bucket load_bucket(Connection& c, const std::string& id) {
  Bucket b;
  // The coalesce calls turn nulls into the defaults of `Bucket`: -1 for the size and an empty JSON
  // array for the types. The flag arrives in PostgreSQL's text form, "t" or "f".
  auto r = c.run("select public, coalesce(file_size_limit, -1), coalesce(to_json(allowed_mime_types), '[]')::text "
                 "from storage.buckets where id = $1",
                 {id});
  if (!r.rows()) return b;
  b.found = true;
  b.is_public = r.get(0, 0) == "t";
  b.size_limit = std::stoll(r.get(0, 1));
  for (auto& m : parse_db_json(r.get(0, 2))) b.mime_types.push_back(m);
  return b;
}

// The claims of the service's own transactions. `as_caller` puts them back after it has run a
// statement under a caller's claims.
const Json kService = {{"role", "service_role"}};

// Members reach objects under the schema's storage policies: the statement runs as the caller
// (role and claims) inside the service transaction, which then goes on as the service.
template <class F>
auto as_caller(Connection& c, const Caller& caller, F&& f) {
  // The `true` in set_config limits both settings to the current transaction, so they cannot reach
  // the next user of the connection. If `f` throws, the switch back is skipped and the transaction
  // still runs as the caller; it must then be abandoned, as `upload` does, and not used for
  // service work.
  const auto s = tx_settings(caller.role, caller.claims);
  c.run("select set_config('role', $1, true), set_config('request.jwt.claims', $2, true)", {s.role, s.claims});
  auto result = f();
  c.run("select set_config('role', 'service_role', true), set_config('request.jwt.claims', $1, true)", {kService.dump()});
  return result;
}

// Whether the object exists and the caller may read it.
bool visible_to(Connection& c, const Caller& caller, const std::string& bucket, const std::string& name) {
  // The select policies filter the rows, so a hidden object and a missing one both give no row and
  // cannot be told apart here.
  return as_caller(c, caller, [&] {
    return c.run("select 1 from storage.objects where bucket_id = $1 and name = $2", {bucket, name}).rows() > 0;
  });
}

// The entry rule every table applies, on an account that still exists and is not banned: a
// token outlives the account it was issued for.
bool admitted(Connection& c, const std::string& member) {
  // A deleted, banned or unknown account gives no row and so is not admitted. A ban whose end has
  // passed no longer counts. `member` must be the text of a uuid, or the cast raises a database
  // error.
  auto r = c.run("select djt_private.member_is_active(u.id) from auth.users u "
                 "where u.id = $1::uuid and u.deleted_at is null and (u.banned_until is null or u.banned_until <= now())",
                 {member});
  return r.rows() == 1 && r.get(0, 0) == "t";
}

// Bytes the member keeps in the bucket, the object about to be replaced aside. Holds the
// member's quota lock until the transaction ends, so parallel uploads are counted in turn.
long long stored_bytes(Connection& c, const std::string& bucket, const std::string& member, const std::string& name) {
  // The lock comes before the sum. Otherwise two uploads could both read the old total, each find
  // room, and together pass the quota. Leaving out `name` keeps a replacement from counting twice:
  // with 60 bytes in other objects, replacing one of 50 with one of 30 counts as 60 + 30 = 90.
  c.run("select pg_advisory_xact_lock(hashtext('storage-quota:' || $1))", {member});
  auto r = c.run("select coalesce(sum((metadata->>'size')::bigint), 0)::text from storage.objects "
                 "where bucket_id = $1 and owner_id = $2 and name <> $3",
                 {bucket, member, name});
  return std::stoll(r.get(0, 0));
}

// The file of one request, whether it came as a form part or as the plain body. An empty
// `content_type` means the client named none; `upload` then fills in a default.
struct Upload {
  std::string content_type, data;
};

// A multipart/form-data body as storage-js sends a Blob: the part that carries a file.
std::optional<Upload> parse_multipart(const std::string& content_type, const std::string& body) {
  // The boundary runs to the next ";" and may be quoted: boundary="abc" gives the delimiter --abc.
  // The 9 is the length of "boundary=".
  const auto b = content_type.find("boundary=");
  if (b == std::string::npos) return std::nullopt;
  std::string boundary = content_type.substr(b + 9);
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary = boundary.substr(0, semi);
  if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // A delimiter followed by "--" closes the form, so no file part was found.
    if (body.compare(pos, 2, "--") == 0) break;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    const std::string head = body.substr(pos, head_end - pos);
    // The content ends at the line break before the next delimiter, and that break is not part of
    // the file. A body cut off before that delimiter yields no file rather than a shortened one.
    const auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    // Header names are matched without regard to case. Lowercasing keeps every offset, so
    // positions found in `lower` are used on `head`, where the value keeps its original case.
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only a part with a file name is taken; ordinary form fields sent ahead of the file are
    // passed over.
    if (lower.find("filename=") != std::string::npos) {
      Upload u;
      const auto ct = lower.find("content-type:");
      if (ct != std::string::npos) {
        auto end = head.find("\r\n", ct);
        u.content_type = head.substr(ct + 13, end == std::string::npos ? std::string::npos : end - ct - 13);
        while (!u.content_type.empty() && u.content_type.front() == ' ') u.content_type.erase(0, 1);
      }
      u.data = body.substr(head_end + 4, next - head_end - 4);
      return u;
    }
    // Skips the two bytes of the line break, so the search lands on the delimiter that was just
    // found.
    pos = body.find(delim, next + 2);
  }
  return std::nullopt;
}

// Only joins the parts. Both must have passed `valid_bucket` and `valid_name`, or the result may
// lie outside the storage folder.
fs::path object_path(const App& app, const std::string& bucket, const std::string& name) {
  return app.data_dir / "storage" / bucket / name;
}

asio::awaitable<Response> upload(App& app, const Caller& caller, const Request& req, const std::string& bucket,
                                 const std::string& name) {
  // A caller with neither the service role nor a user id is turned away before the body is parsed
  // or a connection is taken.
  if (caller.role != "service_role" && caller.user_id.empty())
    co_return storage_error(403, "Unauthorized", "new row violates row-level security policy");
  Upload up;
  const auto ct = req.header("content-type");
  if (ct.rfind("multipart/form-data", 0) == 0) {
    auto parsed = parse_multipart(ct, req.body);
    if (!parsed) co_return storage_error(400, "InvalidRequest", "no file found in the form data");
    up = std::move(*parsed);
  } else {
    up.content_type = ct;
    up.data = req.body;
  }
  if (up.content_type.empty()) up.content_type = "application/octet-stream";
  // PUT always replaces; POST does so only with the x-upsert header set to "true". Otherwise an
  // existing object leads to a 409.
  const bool upsert = req.method == http::verb::put || req.header("x-upsert") == "true";
  // Carries the outcome out of the database callback: 0 means stored and `id` is set, and any
  // other `kind` is turned into its error answer after the callback.
  struct Out {
    int kind = 0;
    std::string id;
  };
  const auto size = up.data.size();
  const bool member = caller.role != "service_role";
  Out out = co_await app.with_db([&](Connection& c) {
    Out o;
    begin_as(c, "service_role", kService);
    const Bucket b = load_bucket(c, bucket);
    // The first failing check decides the answer: bucket, account, size, type, then quota. The
    // type is compared without its parameters, so "image/png; x=1" counts as "image/png". The
    // quota applies to members in one bucket only and comes last, because it takes a lock that is
    // held until the transaction ends.
    if (!b.found) o.kind = 1;
    else if (member && !admitted(c, caller.user_id)) o.kind = 5;
    else if (b.size_limit >= 0 && static_cast<long long>(size) > b.size_limit) o.kind = 2;
    else if (!b.mime_types.empty() &&
             std::find(b.mime_types.begin(), b.mime_types.end(), up.content_type.substr(0, up.content_type.find(';'))) ==
                 b.mime_types.end())
      o.kind = 3;
    else if (member && bucket == "profile-photos" &&
             stored_bytes(c, bucket, caller.user_id, name) + static_cast<long long>(size) > app.limits.photo_quota_bytes)
      o.kind = 6;
    // Nothing has been written yet; the commit only ends the transaction and gives up the quota
    // lock if it was taken.
    if (o.kind) {
      commit(c);
      return o;
    }
    // `serve_object` later answers from this JSON alone. The eTag is the first 32 hex digits of
    // the content's SHA-256, stored with its quotes because it is sent as the header value
    // unchanged.
    const Json meta = {{"mimetype", up.content_type},
                       {"size", size},
                       {"cacheControl", req.header("cache-control")},
                       {"eTag", "\"" + sha256_hex(up.data).substr(0, 32) + "\""}};
    // An upload by the service has no user id, and nullif stores that as a null owner. "do
    // nothing" returns no row when the name is taken, while the upsert form returns the row it
    // wrote; the check on `rows` below relies on this difference.
    const auto insert = [&] {
      return c.run(std::string("insert into storage.objects (bucket_id, name, owner, owner_id, metadata) "
                               "values ($1, $2, nullif($3, '')::uuid, nullif($3, ''), $4::jsonb) ") +
                       (upsert ? "on conflict (bucket_id, name) do update set metadata = excluded.metadata, "
                                 "owner = excluded.owner, owner_id = excluded.owner_id, updated_at = now() "
                               : "on conflict (bucket_id, name) do nothing ") +
                       "returning id::text",
                   {bucket, name, caller.user_id, meta.dump()});
    };
    std::optional<Result> r;
    try {
      r.emplace(member ? as_caller(c, caller, insert) : insert());
    } catch (const DbException& e) {
      // 42501 is PostgreSQL's insufficient_privilege, which a violated row policy raises. Any
      // other error goes up to `handle_storage` and becomes a 500.
      if (e.error.sqlstate != "42501") throw;
      o.kind = 7;  // the policies refuse it; the failed transaction is rolled back on release
      return o;
    }
    if (!r->rows()) {
      o.kind = 4;
      commit(c);
      return o;
    }
    o.id = r->get(0, 0);
    // The file is in place before the row commits: a reader never sees a row without bytes.
    const auto path = object_path(app, bucket, name);
    // A failure to create the folders is not checked here, since opening the temporary file then
    // fails and is reported. `ec` is used again for the rename.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The temporary file sits in the target's own folder, so the rename stays on one file system
    // and swaps the object in a single step; a reader sees the old bytes or the new ones, never a
    // mixture. The random suffix keeps parallel uploads of one name apart.
    const auto tmp = path.parent_path() / (".upload-" + random_hex(8));
    {
      // The inner block ends the stream's life, so the file is closed before it is renamed.
      std::ofstream f(tmp, std::ios::binary);
      f.write(up.data.data(), static_cast<std::streamsize>(up.data.size()));
      // Throwing before the commit leaves the new row uncommitted. 58030 is PostgreSQL's code for
      // an I/O error, so disk failures take the same way out as database errors.
      if (!f) throw DbException({"58030", "could not write the object", "", ""});
    }
    fs::rename(tmp, path, ec);
    if (ec) throw DbException({"58030", "could not store the object: " + ec.message(), "", ""});
    commit(c);
    return o;
  });
  // Turns each `kind` into its answer. This happens outside the callback, once the database work
  // is over.
  if (out.kind == 1) co_return storage_error(404, "Bucket not found", "Bucket not found");
  if (out.kind == 2) co_return storage_error(413, "Payload too large", "The object exceeded the maximum allowed size");
  if (out.kind == 3) co_return storage_error(415, "invalid_mime_type", "mime type " + up.content_type + " is not supported");
  if (out.kind == 4) co_return storage_error(409, "Duplicate", "The resource already exists");
  if (out.kind == 7) co_return storage_error(403, "Unauthorized", "new row violates row-level security policy");
  if (out.kind == 5) co_return storage_error(403, "Unauthorized", "Cuenta no activa. Un administrador debe autorizar tu acceso.");
  if (out.kind == 6)
    co_return storage_error(413, "Payload too large",
                            "The member's storage quota of " + std::to_string(app.limits.photo_quota_bytes) +
                                " bytes in " + bucket + " is exceeded");
  co_return json_response(200, {{"Id", out.id}, {"Key", bucket + "/" + name}});
}

// Serves the bytes of an object, honouring a single Range.
asio::awaitable<Response> serve_object(App& app, const Request& req, const std::string& bucket, const std::string& name) {
  // Makes no access check of its own: each caller must first have settled that the bucket is
  // public, the token valid or the object visible. The row supplies the headers and the disk the
  // bytes; if either is missing the answer is 404.
  auto meta = co_await app.with_db([&](Connection& c) -> std::optional<Json> {
    begin_as(c, "service_role", kService);
    auto r = c.run("select coalesce(metadata, '{}')::text from storage.objects where bucket_id = $1 and name = $2",
                   {bucket, name});
    commit(c);
    if (!r.rows()) return std::nullopt;
    return parse_db_json(r.get(0, 0));
  });
  const auto path = object_path(app, bucket, name);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!meta || ec) co_return storage_error(404, "not_found", "Object not found");
  Response r;
  r.file = path;
  r.header("Content-Type", meta->value("mimetype", "application/octet-stream"));
  r.header("Accept-Ranges", "bytes");
  // An upload without a cache-control header stored an empty string, which is answered as
  // "no-cache", just like a missing value.
  r.header("Cache-Control", meta->value("cacheControl", std::string("no-cache")).empty() ? "no-cache" : meta->value("cacheControl", std::string("no-cache")));
  if (meta->contains("eTag")) r.header("ETag", (*meta)["eTag"].get<std::string>());
  if (req.param("download")) {
    // Keeps the last segment: "a/b.png" gives "b.png". Without a slash rfind returns npos, and
    // npos + 1 wraps to 0, which keeps the whole name.
    const auto file = name.substr(name.rfind('/') + 1);
    std::string safe;
    // A quote or backslash would break the quoted file name and a control byte the header line, so
    // each becomes "_".
    for (char c : file) safe += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    r.header("Content-Disposition", "attachment; filename=\"" + safe + "\"");
  }
  // One range of bytes; several get the whole object, and a bytes range that cannot be read
  // is refused, as the storage service does.
  std::uint64_t from = 0, to = size ? size - 1 : 0;
  const auto range = req.header("range");
  const auto answer = answer_range(range, size);
  // A satisfiable range: first 100 with length 50 gives `from` 100 and `to` 149, and `file_length`
  // below comes out as 50 again. Only the slice is noted here; `write_response` seeks to it and
  // streams it.
  if (!answer.several && answer.status != 200) {
    if (answer.status == 416) {
      Response bad = storage_error(416, "InvalidRange", "The requested range is not satisfiable");
      bad.header("Content-Range", answer.content_range);
      co_return bad;
    }
    from = answer.first;
    to = answer.first + answer.length - 1;
    r.status = 206;
    r.header("Content-Range", answer.content_range);
  } else if (!answer.several && answer.ignored && range.rfind("bytes=", 0) == 0) {
    // Reached for a range that starts with "bytes=" but was ignored as unreadable. A range in
    // another unit does not come here and gets the whole object.
    Response bad = storage_error(416, "InvalidRange", "The requested range is not satisfiable");
    bad.header("Content-Range", "bytes */" + std::to_string(size));
    co_return bad;
  }
  r.file_offset = from;
  // For an empty object `from` and `to` are both 0, which would count as one byte, so the size is
  // tested first.
  r.file_length = size ? to - from + 1 : 0;
  co_return r;
}

}  // namespace

asio::awaitable<Response> handle_storage(App& app, Request& req) {
  // `route` sends only paths under "/storage/v1/" here, so cutting the prefix leaves a rest that
  // starts with a slash. The order of the branches matters: public and signed reads come before
  // `authorize`, and the signing route before the general "/object/" branch, which would otherwise
  // take "sign" for a bucket.
  std::string rest = req.path.substr(std::string("/storage/v1").size());
  const auto m = req.method;
  // Public and signed reads need no key: their addresses are handed out as links.
  auto split = [](const std::string& s) -> std::pair<std::string, std::string> {
    // Cuts at the first slash only: "photos/a/b.png" gives "photos" and "a/b.png". Without a slash
    // the name is empty, which stands for the bucket itself.
    const auto slash = s.find('/');
    if (slash == std::string::npos) return {s, ""};
    return {s.substr(0, slash), s.substr(slash + 1)};
  };
  try {
    if (rest.rfind("/object/public/", 0) == 0 && (m == http::verb::get || m == http::verb::head)) {
      std::string bucket, name;
      // 15 is the length of "/object/public/"; the offsets 13, 8 and 14 further down are the
      // lengths of their prefixes in the same way.
      std::tie(bucket, name) = split(rest.substr(15));
      if (!valid_bucket(bucket) || !valid_name(name)) co_return storage_error(400, "InvalidKey", "Invalid key");
      // An unknown bucket loads as not public, so it gets the same answer as a private one.
      const bool pub = co_await app.with_db([&](Connection& c) {
        begin_as(c, "service_role", kService);
        const bool p = load_bucket(c, bucket).is_public;
        commit(c);
        return p;
      });
      if (!pub) co_return storage_error(400, "not_found", "Bucket not found");
      co_return co_await serve_object(app, req, bucket, name);
    }
    if (rest.rfind("/object/sign/", 0) == 0 && (m == http::verb::get || m == http::verb::head)) {
      std::string bucket, name;
      std::tie(bucket, name) = split(rest.substr(13));
      const auto token = req.param("token").value_or("");
      if (token.empty()) co_return storage_error(400, "InvalidJWT", "Missing token");
      auto claims = jwt_verify(token, sign_key(app), unix_now());
      if (!claims) co_return storage_error(400, "InvalidJWT", claims.error() == "JWT expired" ? "\"exp\" claim timestamp check failed" : "invalid signature");
      // The token is good for one object, the one in its `url` claim. The name does not go through
      // `valid_name` here; it has to equal the claim, which the signing route below fills only
      // with names that passed.
      if (claims->value("url", "") != bucket + "/" + name) co_return storage_error(400, "InvalidSignature", "The url do not match the signature");
      co_return co_await serve_object(app, req, bucket, name);
    }

    // From here on every route needs a key. `authorize` fills `caller`, or returns a denial whose
    // message is put into the storage shape, with 401 turned into 400.
    Caller caller;
    if (auto denied = authorize(app, req, caller))
      co_return storage_error(denied->status == 401 ? 400 : denied->status, "Unauthorized", parse_json_standard(denied->body).value("message", "invalid token"));

    if (rest.rfind("/object/sign/", 0) == 0 && m == http::verb::post) {
      std::string bucket, name;
      std::tie(bucket, name) = split(rest.substr(13));
      Json body = parse_json_standard(req.body);
      if (!body.is_object() || !body.contains("expiresIn") || !body["expiresIn"].is_number())
        co_return storage_error(400, "InvalidRequest", "expiresIn is required");
      const auto expires = body["expiresIn"].get<double>();
      // The upper bound is ten years, 315360000 seconds. Checking it first also keeps the later
      // conversion to an integer within range.
      if (expires < 1 || expires > 10.0 * 365 * 24 * 3600) co_return storage_error(400, "InvalidRequest", "expiresIn out of range");
      std::vector<std::string> names;
      // Signs either the one object named in the path or, when the path names only the bucket,
      // each string in `paths`. Entries that are not strings are dropped.
      if (name.empty() && body.contains("paths") && body["paths"].is_array()) {
        for (auto& p : body["paths"])
          if (p.is_string()) names.push_back(p);
      } else {
        names.push_back(name);
      }
      Json list = Json::array();
      // Every name gets its own entry, with an address or an error, so one bad name does not fail
      // the rest. An invalid name, a missing object and a hidden one share the same text, so the
      // caller does not learn which it was.
      for (const auto& n : names) {
        if (!valid_bucket(bucket) || !valid_name(n)) {
          list.push_back({{"error", "Either the object does not exist or you do not have access to it"}, {"path", n}, {"signedURL", nullptr}});
          continue;
        }
        // Visibility under the caller's policies is settled now, once: whoever holds the address
        // later reads the object without any policy being asked.
        const bool exists = co_await app.with_db([&](Connection& c) {
          begin_as(c, "service_role", kService);
          const bool e = visible_to(c, caller, bucket, n);
          commit(c);
          return e;
        });
        if (!exists) {
          list.push_back({{"error", "Either the object does not exist or you do not have access to it"}, {"path", n}, {"signedURL", nullptr}});
          continue;
        }
        const auto now = unix_now();
        // The claim holds the plain name, because the request path has been decoded by the time it
        // is compared. Fractions of a second are dropped: 90.9 counts as 90.
        const auto token = jwt_sign({{"url", bucket + "/" + n}, {"iat", now}, {"exp", now + static_cast<long long>(expires)}}, sign_key(app));
        std::string encoded;
        // Encodes byte by byte and leaves slashes alone so that the segments survive. A space,
        // 0x20, becomes "%20", and a character of several UTF-8 bytes becomes one escape for each
        // byte.
        for (unsigned char c : n) {
          if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') encoded += static_cast<char>(c);
          else {
            static const char* hx = "0123456789ABCDEF";
            encoded += '%', encoded += hx[c >> 4], encoded += hx[c & 15];
          }
        }
        list.push_back({{"error", nullptr}, {"path", n}, {"signedURL", "/object/sign/" + bucket + "/" + encoded + "?token=" + token}});
      }
      // A name in the path means the list holds exactly one entry, which is returned as a single
      // object, or as a 404 if it carries an error.
      if (!name.empty()) {
        if (!list[0]["error"].is_null()) co_return storage_error(404, "not_found", "Object not found");
        co_return json_response(200, {{"signedURL", list[0]["signedURL"]}});
      }
      co_return json_response(200, list);
    }
    if (rest.rfind("/object/", 0) == 0) {
      std::string tail = rest.substr(8);
      // The "authenticated/" form is optional; with or without it the same checks follow.
      if (tail.rfind("authenticated/", 0) == 0) tail = tail.substr(14);
      std::string bucket, name;
      std::tie(bucket, name) = split(tail);
      if (!valid_bucket(bucket)) co_return storage_error(400, "InvalidKey", "Invalid bucket");
      if (m == http::verb::post || m == http::verb::put) {
        if (!valid_name(name)) co_return storage_error(400, "InvalidKey", "Invalid key: " + name);
        co_return co_await upload(app, caller, req, bucket, name);
      }
      if (m == http::verb::get || m == http::verb::head) {
        if (!valid_name(name)) co_return storage_error(400, "InvalidKey", "Invalid key");
        const bool readable = co_await app.with_db([&](Connection& c) {
          begin_as(c, "service_role", kService);
          // A public bucket skips the policy query; in any other the caller must be able to see
          // the row.
          const bool p = load_bucket(c, bucket).is_public || visible_to(c, caller, bucket, name);
          commit(c);
          return p;
        });
        // Hidden and missing objects both give 404, so the answer does not reveal that an object
        // exists.
        if (!readable) co_return storage_error(404, "not_found", "Object not found");
        co_return co_await serve_object(app, req, bucket, name);
      }
      // Removes several objects of one bucket. Despite its key, each entry of `prefixes` is
      // compared as a full name, so "a" does not remove "a/b.png". Entries that are not strings or
      // not valid names are skipped without an error.
      if (m == http::verb::delete_ && name.empty()) {
        Json body = parse_json_standard(req.body);
        if (!body.is_object() || !body.contains("prefixes") || !body["prefixes"].is_array())
          co_return storage_error(400, "InvalidRequest", "prefixes is required");
        Json removed = Json::array();
        for (auto& p : body["prefixes"]) {
          if (!p.is_string()) continue;
          const std::string n = p;
          if (!valid_name(n)) continue;
          // Each name has its own transaction, so objects removed earlier stay removed if a later
          // one fails. The delete runs as the caller, and a row that the policies withhold simply
          // yields no result.
          const bool gone = co_await app.with_db([&](Connection& c) {
            begin_as(c, "service_role", kService);
            const bool g = as_caller(c, caller, [&] {
              return c.run("delete from storage.objects where bucket_id = $1 and name = $2 returning id", {bucket, n}).rows() > 0;
            });
            commit(c);
            return g;
          });
          // The file goes only after the row's deletion has committed. If removing it fails, the
          // bytes left behind are not served, because `serve_object` needs the row. The answer
          // lists only the names whose row was deleted.
          if (gone) {
            std::error_code ec;
            fs::remove(object_path(app, bucket, n), ec);
            removed.push_back({{"name", n}, {"bucket_id", bucket}});
          }
        }
        co_return json_response(200, removed);
      }
    }
  } catch (const DbException& e) {
    // Only database errors, and the disk errors that `upload` throws in the same type, are
    // answered here. Other exceptions pass on to `route` and get its general 500.
    co_return storage_error(500, "DatabaseError", e.error.message);
  }
  // Reached when no branch above took the combination of path and method.
  co_return storage_error(404, "not_found", "Route not found");
}

}  // namespace djt::cloud
