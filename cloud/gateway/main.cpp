// tarsels-cloud: the community cloud for local use, development and tests.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "platform/stop_watchdog.hpp"
#include <curl/curl.h>

#include <fstream>
#include <iostream>
#include <set>
#include <map>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <algorithm>
#include <thread>

#include "cloud/gateway/admin.hpp"
#include "cloud/gateway/catalogue.hpp"
#include "cloud/gateway/cluster.hpp"
#include "cloud/gateway/crypto.hpp"
#include "cloud/gateway/hasher.hpp"
#include "cloud/gateway/mailer.hpp"
#include "cloud/gateway/realtime.hpp"
#include "cloud/gateway/server.hpp"
#include "djt/settings.hpp"
#include "platform/host_port.hpp"

#ifndef DJT_CLOUD_SOURCE_DIR
#define DJT_CLOUD_SOURCE_DIR ""
#endif

namespace fs = std::filesystem;
using namespace djt;
using namespace djt::cloud;

namespace {

// Help text only. parse_args accepts an option of any name, so a new option works without a line
// here and has to be added by hand.
constexpr const char* kUsage =
    "usage:\n"
    "  tarsels-cloud serve [--data-dir DIR] [--listen 127.0.0.1:54321] [--database-url URL]\n"
    "                      [--schema-dir DIR] [--pool N] [--hash-threads N] [--hash-queue N]\n"
    "                      [--jwt-secret-file FILE] [--ephemeral] [--redirect-allow URL,URL...]\n"
    "                      [--photo-quota-mb N] [--realtime-connections-per-address N]\n"
    "                      [--realtime-channels N] [--realtime-changes-per-channel N]\n"
    "                      [--realtime-max-join-bytes N] [--realtime-max-filter-bytes N]\n"
    "                      [--realtime-channels-per-account N] [--realtime-changes-per-account N]\n"
    "                      [--signin-address-limit N]\n"
    "                      [--max-connections N] [--max-connections-per-address N]\n"
    "                      [--idle-seconds N] [--request-seconds N]\n"
    "                      [--smtp-url smtp://HOST:PORT] [--smtp-user USER] [--smtp-password-file FILE]\n"
    "                      [--smtp-from ADDRESS]   (the password may also come in TARSELS_SMTP_PASSWORD)\n"
    "                      [--schemas public,OTHER...]   (schemas of /rest/v1; the first is the default)\n"
    "  tarsels-cloud admin create-owner --email E [--artist-name NAME] [--data-dir DIR | --database-url URL]\n"
    "  tarsels-cloud admin publish-release --file ARCHIVE --version V [--signature ARCHIVE.minisig]\n"
    "                      [--platform P] [--notes TEXT] [--mandatory] [--public-url URL]\n"
    "                      [--data-dir DIR | --database-url URL]\n"
    "  tarsels-cloud admin activate --email E [--days N] [--data-dir DIR | --database-url URL]\n";

// The command line split in two: `words` keeps the plain arguments in order (the command, then its
// subcommand), and `options` is keyed by the name with its leading dashes.
struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
};

// Takes --name=value, --name value, and the flags below, which stand alone and are stored as "1".
// So `serve --pool 8 --ephemeral` gives the word serve and the options --pool=8 and --ephemeral=1.
// A repeated option keeps its last value, and names are not checked here.
Expected<Args> parse_args(int argc, char** argv) {
  static const std::set<std::string> flags = {"--mandatory", "--ephemeral"};
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0) {
      if (auto eq = s.find('='); eq != std::string::npos) {
        a.options[s.substr(0, eq)] = s.substr(eq + 1);
      } else if (flags.count(s)) {
        a.options[s] = "1";
      } else {
        if (i + 1 >= argc) return fail(s + " needs a value");
        // The next argument is consumed whatever it looks like, and the increment keeps the loop
        // from reading it again as a word.
        a.options[s] = argv[++i];
      }
    } else {
      a.words.push_back(s);
    }
  }
  return a;
}

// The command line wins over the environment, and the environment over the fallback. An option
// given with an empty value still counts as given, while an empty variable counts as unset. `env`
// may be null for an option without a variable.
std::string opt(const Args& a, const std::string& name, const char* env, std::string fallback) {
  if (auto it = a.options.find(name); it != a.options.end()) return it->second;
  if (env) {
    if (const char* v = std::getenv(env); v && *v) return v;
  }
  return fallback;
}

// A whole-number option of at least `min`; a clear message instead of an exception.
Expected<int> int_opt(const Args& a, const std::string& name, const char* env, int fallback, int min) {
  const std::string text = opt(a, name, env, std::to_string(fallback));
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses text that only starts with a number: "4k" parses as 4 but stops at the
  // k. Overflow arrives through `ec`. The fallback passes through the same test, so it must not be
  // below `min`.
  if (ec != std::errc() || end != text.data() + text.size() || v < min)
    return fail(name + " expects a whole number of at least " + std::to_string(min));
  return v;
}

// The last resort is relative to the working directory; serve and admin both make the result
// absolute before using it.
fs::path default_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "tarsels-cloud";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local/share/tarsels-cloud";
  return "tarsels-cloud-data";
}

// The folder holding bootstrap/ and schema/: the flag, the environment, then the source tree.
fs::path cloud_dir(const Args& a) { return opt(a, "--schema-dir", "TARSELS_SCHEMA_DIR", DJT_CLOUD_SOURCE_DIR); }

// Reads the secret file, or creates it when there is none. A file that exists is the
// operator's: one holding a short secret is refused and left as it is, never replaced.
Expected<std::string> load_secret(const fs::path& file) {
  std::error_code ec;
  // An error from exists() means the file's state is unknown, for example behind a folder that
  // cannot be read. It is handled as an existing file, so the outcome is a read error and not a
  // new secret.
  if (fs::exists(file, ec) || ec) {
    std::ifstream in(file);
    std::string s;
    if (!in) return fail("cannot read the JWT secret file " + file.string());
    // Only the first line is the secret; the newline written further down is dropped again here,
    // so both paths return the same text.
    std::getline(in, s);
    if (s.size() < 32)
      return fail("the JWT secret in " + file.string() + " has " + std::to_string(s.size()) +
                  " characters; at least 32 are needed (the file was left unchanged)");
    return s;
  }
  fs::create_directories(file.parent_path(), ec);
  const std::string s = random_hex(48);
  // The temporary file sits beside the target because a hard link cannot cross file systems. The
  // secret appears under its final name only once it is completely written, so another process
  // cannot read half of it.
  const auto tmp = file.string() + ".tmp-" + random_hex(4);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return fail("cannot write " + tmp);
  const std::string line = s + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) return fail("cannot write " + tmp);
  // A link, not a rename: a file another gateway created meanwhile is kept, not replaced.
  if (::link(tmp.c_str(), file.c_str()) != 0) {
    // Saved first, since the remove that follows may change errno.
    const int err = errno;
    fs::remove(tmp, ec);
    // Another process created the file between the check and the link. Reading its secret makes
    // both gateways use the same one, and it still has to pass the length check.
    if (err == EEXIST) return load_secret(file);
    return fail("cannot write " + file.string() + ": " + std::strerror(err));
  }
  fs::remove(tmp, ec);
  return s;
}

// Where to connect. `cluster` is null when a database URL was given, and then both connection
// strings are that URL; otherwise they name the superuser and the authenticator of the cluster in
// the data folder. Callers test `cluster` to decide on migrations and on stopping.
struct Database {
  std::unique_ptr<Cluster> cluster;
  std::string su_conninfo, api_conninfo;
  bool started_here = false;
};

// A database URL takes precedence and starts nothing, so --data-dir and --ephemeral do not affect
// the database then. Without one, the cluster must have started before its connection strings are
// asked for.
Expected<Database> open_database(const Args& a, const fs::path& data_dir, bool own_for_good) {
  Database d;
  const std::string url = opt(a, "--database-url", "TARSELS_DATABASE_URL", "");
  if (!url.empty()) {
    d.su_conninfo = d.api_conninfo = url;
    return d;
  }
  d.cluster = std::make_unique<Cluster>(data_dir, a.options.count("--ephemeral") > 0);
  if (auto r = d.cluster->start(); !r) return std::move(r).take_error();
  d.started_here = own_for_good;
  d.su_conninfo = d.cluster->superuser_conninfo();
  d.api_conninfo = d.cluster->authenticator_conninfo();
  return d;
}

// Runs the gateway until a signal arrives. Returns 2 for settings that are not valid, 1 when a
// part cannot start and 0 after an orderly stop. The address, mail and secret checks come before
// the database so that a mistake there starts no cluster; after that point each early return has
// to call stop_cluster first.
int serve(const Args& a) {
  const fs::path data_dir = fs::absolute(opt(a, "--data-dir", "TARSELS_DATA_DIR", default_data_dir().string()));
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // Private, but passable for the postgres user that runs the cluster when we are root.
  chmod(data_dir.c_str(), geteuid() == 0 ? 0711 : 0700);
  const std::string listen = opt(a, "--listen", nullptr, "127.0.0.1:54321");
  const auto listen_at = parse_host_port(listen, AnyPort::allowed);
  if (!listen_at) {
    std::cerr << "tarsels-cloud: --listen " << listen << ": " << listen_at.error() << "\n";
    return 2;
  }
  const std::string& host = listen_at->host;
  const int port = listen_at->port;
  asio::ip::address address;
  try {
    // make_address reads numeric addresses only and resolves no names, so localhost is translated
    // by hand and other host names end in the error below.
    address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host);
  } catch (...) {
    std::cerr << "tarsels-cloud: invalid address in --listen\n";
    return 2;
  }

  // Recovery mail: through this SMTP server when one is named, else into the outbox.
  SmtpSettings smtp{.url = opt(a, "--smtp-url", "TARSELS_SMTP_URL", ""),
                    .username = opt(a, "--smtp-user", "TARSELS_SMTP_USER", ""),
                    .password = opt(a, "--smtp-password", "TARSELS_SMTP_PASSWORD", ""),
                    .from = opt(a, "--smtp-from", "TARSELS_SMTP_FROM", settings::contact_email)};
  // The same lookup serves the option and its environment variable, so a password from the command
  // line has been read by now. It is refused here, which leaves the variable or the file as its
  // source.
  if (a.options.count("--smtp-password")) {
    std::cerr << "tarsels-cloud: a password on the command line is visible to every user; use --smtp-password-file "
                 "or TARSELS_SMTP_PASSWORD\n";
    return 2;
  }
  // The file replaces a password from the environment. Only its first line counts, and an empty
  // one is an error even when no user is set.
  if (const auto file = opt(a, "--smtp-password-file", "TARSELS_SMTP_PASSWORD_FILE", ""); !file.empty()) {
    std::ifstream in(file);
    if (!in || !std::getline(in, smtp.password) || smtp.password.empty()) {
      std::cerr << "tarsels-cloud: cannot read the SMTP password from " << file << "\n";
      return 2;
    }
  }
  while (smtp.password.ends_with('\r')) smtp.password.pop_back();
  // Checked after the password has its final value, because a user name without a password is
  // refused. A file line holding just a carriage return is empty by now and fails here when a user
  // is set.
  if (auto r = check_smtp_settings(smtp); !r) {
    std::cerr << "tarsels-cloud: " << r.error() << "\n";
    return 2;
  }
  auto secret = load_secret(opt(a, "--jwt-secret-file", "TARSELS_JWT_SECRET_FILE", (data_dir / "jwt-secret").string()));
  if (!secret) {
    std::cerr << "tarsels-cloud: " << secret.error() << "\n";
    return 1;
  }
  auto db = open_database(a, data_dir, true);
  if (!db) {
    std::cerr << "tarsels-cloud: " << db.error() << "\n";
    return 1;
  }
  // Does nothing for a database given by URL, so the error paths can call it without asking which
  // kind is in use.
  auto stop_cluster = [&] {
    if (db->cluster) db->cluster->stop();
  };
  // Migrations run only on the gateway's own cluster; a database given by URL is used with the
  // schema it has. The block also limits the superuser connection to this step.
  if (db->cluster) {
    Connection su(db->su_conninfo);
    if (auto r = su.connect(); !r) {
      std::cerr << "tarsels-cloud: " << r.error() << "\n";
      stop_cluster();
      return 1;
    }
    if (auto r = apply_migrations(su, cloud_dir(a)); !r) {
      std::cerr << "tarsels-cloud: migrations: " << r.error() << "\n";
      stop_cluster();
      return 1;
    }
  }

  // Declared before the connection table, the runtime and the acceptor, so it is destroyed after
  // them: the accept loop works on this object from the runtime's threads.
  App app;
  app.data_dir = data_dir;
  app.smtp = std::move(smtp);
  app.publishable_key = opt(a, "--publishable-key", "TARSELS_PUBLISHABLE_KEY", settings::publishable_key);
  app.jwt_secret = *secret;
  app.spotify_embed_base = opt(a, "--spotify-embed-base", "TARSELS_SPOTIFY_EMBED_BASE", settings::spotify_embed_base);
  {
    const auto chart_file = cloud_dir(a) / "functions" / "spotify-dominican-chart" / "source.json";
    auto source = load_chart_source(chart_file);
    if (!source) {
      std::cerr << "tarsels-cloud: the chart function's source " << chart_file.string() << " is missing or not valid\n";
      stop_cluster();
      return 1;
    }
    app.chart_source = *source;
  }
  {
    std::stringstream list(opt(a, "--redirect-allow", "TARSELS_REDIRECT_ALLOW", ""));
    // Entries are taken exactly as written between the commas, and those without an http or https
    // prefix are passed over silently.
    for (std::string item; std::getline(list, item, ',');)
      if (item.starts_with("http://") || item.starts_with("https://")) app.redirect_allow.push_back(item);
  }
  // Each request is one round trip, so a connection is busy only while PostgreSQL works on
  // it: a few per core keep the cores fed without the backends fighting over them.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const auto reuse = int_opt(a, "--refresh-reuse-seconds", "TARSELS_REFRESH_REUSE_SECONDS", 10, 0);
  const auto signin = int_opt(a, "--signin-limit", "TARSELS_SIGNIN_LIMIT", 30, 1);
  const auto signup = int_opt(a, "--signup-limit", "TARSELS_SIGNUP_LIMIT", 5, 1);
  const auto signin_address = int_opt(a, "--signin-address-limit", "TARSELS_SIGNIN_ADDRESS_LIMIT", 100, 1);
  const auto pool_opt = int_opt(a, "--pool", "TARSELS_POOL", 2 * cores + 2, 1);
  const auto hash_threads = int_opt(a, "--hash-threads", "TARSELS_HASH_THREADS", 1, 1);
  const auto hash_queue = int_opt(a, "--hash-queue", "TARSELS_HASH_QUEUE", 32, 0);
  const auto photo_quota = int_opt(a, "--photo-quota-mb", "TARSELS_PHOTO_QUOTA_MB", 20, 1);
  // Default-constructed only to supply the fallbacks below, so the defaults live in RealtimeLimits
  // alone.
  const RealtimeLimits rt;
  const auto rt_connections = int_opt(a, "--realtime-connections-per-address", "TARSELS_REALTIME_CONNECTIONS_PER_ADDRESS",
                                      rt.connections_per_address, 1);
  const auto rt_channels = int_opt(a, "--realtime-channels", "TARSELS_REALTIME_CHANNELS",
                                   static_cast<int>(rt.channels_per_connection), 1);
  const auto rt_changes = int_opt(a, "--realtime-changes-per-channel", "TARSELS_REALTIME_CHANGES_PER_CHANNEL",
                                  static_cast<int>(rt.bindings_per_channel), 1);
  const auto rt_join = int_opt(a, "--realtime-max-join-bytes", "TARSELS_REALTIME_MAX_JOIN_BYTES",
                               static_cast<int>(rt.max_join), 1024);
  const auto rt_filter = int_opt(a, "--realtime-max-filter-bytes", "TARSELS_REALTIME_MAX_FILTER_BYTES",
                                 static_cast<int>(rt.max_filter), 16);
  const auto rt_account_channels = int_opt(a, "--realtime-channels-per-account", "TARSELS_REALTIME_CHANNELS_PER_ACCOUNT",
                                           static_cast<int>(rt.channels_per_account), 1);
  const auto rt_account_bindings = int_opt(a, "--realtime-changes-per-account", "TARSELS_REALTIME_CHANGES_PER_ACCOUNT",
                                           static_cast<int>(rt.bindings_per_account), 1);
  // Connections: each holds a descriptor, so the bound never goes past what the process's
  // limit leaves once the pool, files and realtime have theirs.
  const ListenerLimits listener;
  const auto max_connections = int_opt(a, "--max-connections", "TARSELS_MAX_CONNECTIONS", 4096, 1);
  const auto per_address = int_opt(a, "--max-connections-per-address", "TARSELS_MAX_CONNECTIONS_PER_ADDRESS", 256, 1);
  const auto idle_seconds = int_opt(a, "--idle-seconds", "TARSELS_IDLE_SECONDS", 15, 1);
  const auto request_seconds = int_opt(a, "--request-seconds", "TARSELS_REQUEST_SECONDS", 10, 1);
  // All values are parsed first and tested together; the first bad one in this list is reported. A
  // new option must be added here, because the code below dereferences the results without another
  // check.
  for (const auto* v : {&reuse, &signin, &signup, &signin_address, &rt_account_channels, &rt_account_bindings, &pool_opt,
                        &hash_threads, &hash_queue, &photo_quota, &rt_connections, &rt_channels, &rt_changes, &rt_join,
                        &rt_filter, &max_connections, &per_address, &idle_seconds, &request_seconds})
    if (!*v) {
      std::cerr << "tarsels-cloud: " << v->error() << "\n";
      stop_cluster();
      return 2;
    }
  app.limits.refresh_reuse_seconds = *reuse;
  app.limits.signin_per_window = *signin;
  app.limits.signup_per_window = *signup;
  app.limits.signin_per_address = *signin_address;
  // Megabytes to bytes: 20 becomes 20,971,520. The cast comes before the shift because 4096 MB is
  // already 4,294,967,296 bytes, more than a 32-bit int holds.
  app.limits.photo_quota_bytes = static_cast<long long>(*photo_quota) << 20;
  // The values are matched by position, so their order must follow the fields of RealtimeLimits.
  // Most are the same type, and a swap would compile unnoticed.
  app.limits.realtime = {*rt_connections, static_cast<std::size_t>(*rt_channels), static_cast<std::size_t>(*rt_changes),
                         static_cast<std::size_t>(*rt_join), static_cast<std::size_t>(*rt_filter),
                         static_cast<std::size_t>(*rt_account_channels), static_cast<std::size_t>(*rt_account_bindings)};
  const auto pool_size = static_cast<std::size_t>(*pool_opt);
  app.pool = std::make_unique<Pool>(db->api_conninfo, pool_size);
  if (auto r = app.pool->open(); !r) {
    std::cerr << "tarsels-cloud: " << r.error() << "\n";
    stop_cluster();
    return 1;
  }
  // As many threads as pooled connections, so a thread doing one database call at a time need not
  // wait for a connection that another thread holds.
  app.db_threads = std::make_unique<asio::thread_pool>(pool_size);
  app.hasher = std::make_unique<Hasher>(static_cast<unsigned>(*hash_threads), static_cast<std::size_t>(*hash_queue));
  app.fetch_threads = std::make_unique<asio::thread_pool>(2);
  // The schemas /rest/v1 exposes (Accept-Profile, Content-Profile); the first is the default.
  std::vector<std::string> schemas;
  {
    std::stringstream list(opt(a, "--schemas", "TARSELS_SCHEMAS", "public"));
    for (std::string item; std::getline(list, item, ',');) {
      while (!item.empty() && item.back() == ' ') item.pop_back();
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      // Empty entries and repeats are dropped and the order is kept, since the first name is the
      // default: "public, other,,public" gives public and other.
      if (!item.empty() && std::find(schemas.begin(), schemas.end(), item) == schemas.end()) schemas.push_back(item);
    }
    if (schemas.empty() || schemas.size() > 32) {
      std::cerr << "tarsels-cloud: --schemas takes 1 to 32 schema names\n";
      stop_cluster();
      return 2;
    }
  }
  app.catalogue = std::make_unique<Catalogue>(schemas);
  {
    // The block gives the lease back as soon as the catalogue is loaded. Held until the end of
    // serve, it would leave the pool one connection short, and a pool of one with none.
    auto lease = app.pool->acquire();
    try {
      app.catalogue->reload(*lease);
    } catch (const DbException& e) {
      std::cerr << "tarsels-cloud: catalogue: " << e.error.message << "\n";
      stop_cluster();
      return 1;
    }
  }
  app.realtime = std::make_unique<RealtimeHub>(app);
  if (auto r = app.realtime->start(db->api_conninfo); !r) {
    std::cerr << "tarsels-cloud: realtime: " << r.error() << "\n";
    stop_cluster();
    return 1;
  }

  // The reserve grows with the pool: 18 connections set aside 256 + 36 = 292 descriptors. Asking
  // for more connections than the room left only gives a warning, and the smaller number is used
  // below.
  const auto room = descriptor_room(256 + 2 * pool_size);
  if (static_cast<std::size_t>(*max_connections) > room)
    std::cerr << "tarsels-cloud: the descriptor limit leaves room for " << room << " connections, not "
              << *max_connections << "\n";
  // The send limit has no option and keeps its default; the other four come from the command line
  // or the environment.
  ConnectionTable connections(ListenerLimits{
      .connections = std::min(static_cast<std::size_t>(*max_connections), room),
      .per_address = static_cast<std::size_t>(*per_address),
      .idle = std::chrono::seconds(*idle_seconds),
      .request = std::chrono::seconds(*request_seconds),
      .send = listener.send});
  Runtime runtime(0, 1);
  asio::ip::tcp::acceptor acceptor(runtime.workers());
  try {
    asio::ip::tcp::endpoint ep(address, static_cast<unsigned short>(port));
    acceptor.open(ep.protocol());
    // Must be set between open and bind to have an effect. It allows a restart to bind while old
    // connections on the port are still in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    std::cerr << "tarsels-cloud: cannot listen on " << listen << ": " << e.what() << "\n";
    // Realtime is already running on the database by now, so it is stopped before the cluster goes
    // down.
    app.realtime->stop();
    stop_cluster();
    return 1;
  }
  // Read back from the socket because a requested port of 0 makes the system choose one; the URL
  // then carries the real port. --public-url replaces the whole address.
  const auto bound = acceptor.local_endpoint();
  app.public_url = opt(a, "--public-url", "TARSELS_PUBLIC_URL",
                       "http://" + bound.address().to_string() + ":" + std::to_string(bound.port()));
  // Returns at once; the loop runs on the runtime's threads and uses locals of this function, so
  // the runtime has to be stopped before serve returns.
  asio::co_spawn(runtime.workers(), accept_loop(app, acceptor, connections), asio::detached);

  // Waits for SIGINT or SIGTERM on this thread, then shuts down in order. The handler is in
  // place before the ready line: a signal right after it must not end the process by default.
  asio::io_context signals_ctx;
  asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  // The empty handler is enough: run() returns when this single wait completes, as the context has
  // no other work. The set stays registered during the shutdown, so a second signal does not end
  // the process either.
  signals.async_wait([](const boost::system::error_code&, int) {});
  // The ready line, one JSON object on standard output, while errors and warnings go to standard
  // error. endl flushes it, so a parent process reading a pipe sees it immediately.
  std::cout << Json{{"url", app.public_url}, {"publishableKey", app.publishable_key}}.dump() << std::endl;
  signals_ctx.run();

  {
    // A request stuck in the database must not keep the process: past the budget it ends,
    // taking its own cluster down first.
    StopWatchdog watchdog("tarsels-cloud", kStopBudget, stop_cluster);
    // The accept loop uses the acceptor on the runtime's threads, and an acceptor must not be used
    // from two threads at once, so the close is posted there instead of being called from this
    // one.
    asio::post(runtime.workers(), [&] {
      boost::system::error_code ignore;
      acceptor.close(ignore);
    });
    app.realtime->stop();
    runtime.stop();
    // The runtime is stopped before the joins so that requests no longer hand over new jobs; each
    // join then waits for the work its threads still have.
    app.db_threads->join();
    app.hasher->join();
    app.fetch_threads->join();
    // Last, because jobs on the database threads may hold leases until their join returns, and
    // before the cluster stops, so that its connections are closed first.
    app.pool.reset();
  }
  stop_cluster();
  return 0;
}

// Runs one administration command, named by the second word, and returns its exit code. On its own
// cluster it applies the migrations first, so a command also works on a new data folder where
// serve has never run.
int admin(const Args& a) {
  if (a.words.size() < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const fs::path data_dir = fs::absolute(opt(a, "--data-dir", "TARSELS_DATA_DIR", default_data_dir().string()));
  auto db = open_database(a, data_dir, false);
  if (!db) {
    std::cerr << "tarsels-cloud: " << db.error() << "\n";
    return 1;
  }
  Connection su(db->su_conninfo);
  // Stays 1 for a failed connection or migration; in the other branches the command sets it, or it
  // becomes 2 for an unknown name. That name is noticed only after the database has been opened.
  int rc = 1;
  if (auto r = su.connect(); !r) {
    std::cerr << "tarsels-cloud: " << r.error() << "\n";
  } else if (db->cluster && !apply_migrations(su, cloud_dir(a))) {
    std::cerr << "tarsels-cloud: migrations failed\n";
  } else if (a.words[1] == "create-owner") {
    rc = admin_create_owner(su, a.options);
  } else if (a.words[1] == "activate") {
    rc = admin_activate(su, a.options);
  } else if (a.words[1] == "publish-release") {
    rc = admin_publish_release(su, a.options, data_dir);
  } else {
    std::cerr << kUsage;
    rc = 2;
  }
  // Unlike serve, this stops the cluster only when launched() is true; otherwise it is left
  // running for whoever uses it.
  if (db->cluster && db->cluster->launched()) db->cluster->stop();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Done here while the process has a single thread, because libcurl's global setup is not
  // thread-safe in every build and serve starts several threads later.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto args = parse_args(argc, argv);
  // Both a parse error and a missing command end with the usage text and code 2; only the parse
  // error has a reason to print first.
  if (!args || args->words.empty()) {
    if (!args) std::cerr << "tarsels-cloud: " << args.error() << "\n";
    std::cerr << kUsage;
    return 2;
  }
  if (args->words[0] == "serve") return serve(*args);
  if (args->words[0] == "admin") return admin(*args);
  std::cerr << kUsage;
  return 2;
}
