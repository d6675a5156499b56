#pragma once
// The private PostgreSQL cluster that `serve` owns when no database URL is given: data in
// DIR/postgres/data, the unix socket in DIR/postgres, nothing on TCP.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace djt::cloud {

class Cluster {
 public:
  // `ephemeral` trades durability for speed: throw-away test clusters only.
  explicit Cluster(std::filesystem::path data_dir, bool ephemeral = false);
  // Creates the cluster on first use, then starts it; waits until it accepts connections.
  Expected<void> start();
  void stop();
  // libpq connection strings of the superuser and of the role requests run under.
  std::string superuser_conninfo() const;
  std::string authenticator_conninfo() const;
  bool running() const { return started_; }
  // True when start() had to launch PostgreSQL itself.
  bool launched() const { return launched_; }

 private:
  Expected<void> create();
  std::filesystem::path dir_;
  bool ephemeral_ = false;
  bool started_ = false;
  bool launched_ = false;
};

// Runs a program with arguments (no shell); as the `postgres` system user when we are root.
int run_program(const std::vector<std::string>& argv, bool as_postgres, const std::string& output_file = "");

}  // namespace djt::cloud
