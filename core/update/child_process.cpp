/*
 * Starts programs through posix_spawn and, except for detached ones, collects their exit status.
 * spawn sets up the standard streams, and wait_for reaps the child and turns its end into one
 * number. run_and_capture adds a pipe between the two and drains it before waiting, since a child
 * blocked on a full pipe would never exit.
 */
#include "update/child_process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

extern char** environ;

namespace djt::update {
namespace {

// `output`: the write end of a pipe for standard output, or -1 for /dev/null.
Expected<pid_t> spawn(const std::vector<std::string>& argv, bool detached, int output = -1) {
  if (argv.empty()) return fail("no program to run");
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which stay alive for the whole spawn call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 loses the close-on-exec flag, while the pipe's own descriptors close
  // when the program starts.
  if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (detached) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (detached) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument must be a path.
  const int code = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (code != 0) return fail(argv[0] + ": " + std::strerror(code));
  return pid;
}

Expected<int> wait_for(pid_t pid, const std::string& program) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(program + ": " + std::strerror(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal reports as in a shell: signal 9 gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

Expected<int> run_and_wait(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, false);
  if (!pid) return std::move(pid).take_error();
  return wait_for(*pid, argv[0]);
}

Expected<Captured> run_and_capture(const std::vector<std::string>& argv, std::size_t max_output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  // The parent's write end is closed right after this; while it stayed open, the read loop would
  // never see the end of the output.
  auto pid = spawn(argv, false, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::move(pid).take_error();
  }
  Captured captured;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The piece that would cross the limit is dropped whole, so the output never exceeds
    // `max_output`. The killed child is still waited for below.
    if (captured.output.size() + static_cast<std::size_t>(n) > max_output) {
      captured.truncated = true;
      ::kill(*pid, SIGKILL);
      break;
    }
    captured.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  auto status = wait_for(*pid, argv[0]);
  if (!status) return std::move(status).take_error();
  captured.status = *status;
  return captured;
}

Expected<pid_t> start_detached(const std::vector<std::string>& argv) { return spawn(argv, true); }

}  // namespace djt::update
