#include "cloud/gateway/cluster.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string_view>
#include <vector>

namespace djt::cloud {
namespace fs = std::filesystem;

namespace {
const char* pg_bin() {
  const char* env = std::getenv("PG_BIN");
  return env && *env ? env : "/usr/lib/postgresql/15/bin";
}
bool am_root() { return geteuid() == 0; }

// The server's environment: ours, plus fixed malloc thresholds unless already set. With
// glibc's sliding thresholds a backend can fall into handing its freed memory back to the
// kernel after every query and faulting it in again on the next: a search's index bitmaps
// then cost half as much again. Freed memory up to 64 MiB stays with the backend instead.
std::vector<std::string> server_environment() {
  std::vector<std::string> env;
  bool has_mmap = false, has_trim = false;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    has_mmap = has_mmap || entry.starts_with("MALLOC_MMAP_THRESHOLD_=");
    has_trim = has_trim || entry.starts_with("MALLOC_TRIM_THRESHOLD_=");
    env.emplace_back(entry);
  }
  if (!has_mmap) env.emplace_back("MALLOC_MMAP_THRESHOLD_=33554432");
  if (!has_trim) env.emplace_back("MALLOC_TRIM_THRESHOLD_=67108864");
  return env;
}
}  // namespace

int run_program(const std::vector<std::string>& argv, bool as_postgres, const std::string& output_file) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (as_postgres && am_root()) {
    const passwd* pw = getpwnam("postgres");
    if (!pw) return -1;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  // Built before fork: the child of a threaded process may only call async-signal-safe functions.
  const std::vector<std::string> env = server_environment();
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    const int out = output_file.empty() ? open("/dev/null", O_WRONLY)
                                        : open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) dup2(out, 1), dup2(out, 2);
    if (uid != 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    }
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Cluster::Cluster(fs::path data_dir, bool ephemeral) : dir_(fs::absolute(data_dir) / "postgres"), ephemeral_(ephemeral) {}

std::string Cluster::superuser_conninfo() const {
  return "host=" + dir_.string() + " port=5432 dbname=postgres user=postgres";
}
std::string Cluster::authenticator_conninfo() const {
  return "host=" + dir_.string() + " port=5432 dbname=postgres user=authenticator";
}

Expected<void> Cluster::create() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return fail("cannot create " + dir_.string() + ": " + ec.message());
  if ((dir_ / ".s.PGSQL.5432").string().size() >= 107) return fail("data folder path too long for a unix socket");
  if (am_root()) {
    const passwd* pw = getpwnam("postgres");
    if (!pw) return fail("running as root needs the postgres system user");
    // PostgreSQL refuses to run as root: the cluster folder belongs to `postgres`, and the
    // data folder above it only lets that user pass through.
    if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return fail("cannot hand the cluster folder to postgres");
    chmod(dir_.parent_path().c_str(), 0711);
  }
  chmod(dir_.c_str(), 0700);
  const std::string log = (dir_.parent_path() / "postgres-init.log").string();
  std::vector<std::string> initdb = {std::string(pg_bin()) + "/initdb", "-D", (dir_ / "data").string(), "-U", "postgres",
                                     "-E", "UTF8", "--locale=C.UTF-8", "--auth-local=trust", "--auth-host=scram-sha-256"};
  if (ephemeral_) initdb.push_back("--no-sync");
  if (run_program(initdb,
                  true, am_root() ? "" : log) != 0)
    return fail("initdb failed in " + dir_.string());
  std::ofstream conf(dir_ / "data" / "postgresql.conf", std::ios::app);
  conf << "\n# written by tarsels-cloud\n"
       << "port = 5432\n"
       << "unix_socket_directories = '" << dir_.string() << "'\n"
       << "listen_addresses = ''\n"
       << "max_connections = 200\n"
       << "logging_collector = off\n"
       << "log_min_messages = warning\n";
  if (ephemeral_) conf << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
  if (!conf) return fail("cannot write postgresql.conf");
  return {};
}

Expected<void> Cluster::start() {
  if (!fs::exists(dir_ / "data" / "PG_VERSION")) {
    if (auto r = create(); !r) return r;
  }
  const std::string pg_ctl = std::string(pg_bin()) + "/pg_ctl";
  const std::string log = (dir_ / "postgres.log").string();
  // A cluster left running by a crashed gateway is reused.
  if (run_program({pg_ctl, "-D", (dir_ / "data").string(), "status"}, true) == 0) {
    started_ = true;
    return {};
  }
  if (run_program({pg_ctl, "-D", (dir_ / "data").string(), "-l", log, "-w", "-t", "60", "start"}, true) != 0)
    return fail("could not start PostgreSQL (see " + log + ")");
  started_ = true;
  launched_ = true;
  return {};
}

void Cluster::stop() {
  if (!started_) return;
  run_program({std::string(pg_bin()) + "/pg_ctl", "-D", (dir_ / "data").string(), "-m", "fast", "-w", "-t", "60", "stop"},
              true);
  started_ = false;
}

}  // namespace djt::cloud
