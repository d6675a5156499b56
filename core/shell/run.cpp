/*
 * Picks the program's mode from the arguments and runs it to an exit status. Version and help
 * answer at once; the other modes first need valid cloud settings, then an application context
 * from build_context, on which the console, server or desktop runs. Bad arguments or settings give
 * 2, and a failed start-up gives 101.
 */
#include "shell/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "djt/settings.hpp"
#include "platform/cloud_settings.hpp"
#include "shell/application.hpp"
#include "shell/console.hpp"
#include "shell/desktop_linux.hpp"
#include "platform/login_item.hpp"
#include "shell/serve.hpp"

namespace djt::shell {
namespace {

constexpr const char* usage =
    "usage: dj-tarsel [--autostart]\n"
    "       dj-tarsel serve [--listen 127.0.0.1:PORT]\n"
    "       dj-tarsel console\n"
    "       dj-tarsel --version\n";

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

// Builds the application context on its own thread with an 8 MiB stack and waits for it.
// Any failure ends the process with status 101, as a failed start-up always does.
std::unique_ptr<Application> build_context() {
  // Lives on this stack while the thread writes to it, which holds because the join below comes
  // before any use or return.
  struct Job {
    std::unique_ptr<Application> app;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_t thread;
  // The chain stops at the first failure, so no thread is created with an unset stack size.
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, context_stack_bytes) != 0 ||
      pthread_create(
          &thread, &attr,
          [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            // An exception leaving a thread's function would terminate the process, so its text is
            // carried back through job.
            try {
              auto folders = Folders::from_environment();
              if (!folders) job->error = folders.error();
              else job->app = std::make_unique<Application>(*folders);
            } catch (const std::exception& e) {
              job->error = e.what();
            }
            return nullptr;
          },
          &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  // A null app is the sign of failure, whatever error holds.
  if (!job.app) {
    std::fprintf(stderr, "%s\n", job.error.c_str());
    std::exit(101);
  }
  return std::move(job.app);
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
    std::cout << settings::package_name << ' ' << settings::version << '\n';
    return 0;
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << usage;
    return 0;
  }
  // Placed after version and help, which thus work with bad settings.
  if (auto cloud = cloud_settings_from_environment(); !cloud) {
    std::cerr << "dj-tarsel: " << cloud.error() << '\n';
    return 2;
  }
  if (!args.empty() && args[0] == "console") {
    if (args.size() != 1) {
      std::cerr << usage;
      return 2;
    }
    auto app = build_context();
    app->owns_process();
    return run_console(*app, std::cin, std::cout);
  }
  if (!args.empty() && args[0] == "serve") {
    ServeOptions options;
    for (std::size_t i = 1; i < args.size(); ++i) {
      // A trailing --listen without a value falls through to the usage text; when repeated, the
      // last address wins.
      if (args[i] == "--listen" && i + 1 < args.size()) {
        auto parsed = parse_listen_address(args[++i]);
        if (!parsed) {
          std::cerr << "dj-tarsel serve: " << parsed.error() << '\n';
          return 2;
        }
        options.port = *parsed;
      } else {
        std::cerr << usage;
        return 2;
      }
    }
    auto app = build_context();
    app->owns_process();
    return run_serve(*app, options);
  }

  // Desktop mode. Only the exact word hides the window; other arguments (a session
  // manager's, "--autostart=1", "--AUTOSTART") are ignored.
  DesktopOptions options;
  // The whole list is searched, so the word counts in any position.
  for (const auto& arg : args)
    if (arg == autostart_argument) options.autostart = true;
  auto app = build_context();
  app->owns_process();
  // Three outcomes: an error, a null pointer or a desktop. The error is tested first, as only a
  // success may be dereferenced. Being declared after app, desktop is destroyed before it.
  auto desktop = build_desktop(*app, options);
  if (!desktop) {
    std::fprintf(stderr, "error while building DJ Tarsels: %s\n", desktop.error().c_str());
    return 101;
  }
  if (!*desktop) return 0;  // the running instance took over
  return run_desktop(**desktop);
}

}  // namespace djt::shell
