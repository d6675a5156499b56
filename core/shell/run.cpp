#include "shell/run.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "djt/settings.hpp"
#include "shell/application.hpp"
#include "shell/console.hpp"
#include "shell/serve.hpp"

namespace djt::shell {
namespace {

constexpr const char* usage =
    "usage: dj-tarsel [--autostart]\n"
    "       dj-tarsel serve [--listen 127.0.0.1:PORT]\n"
    "       dj-tarsel console\n"
    "       dj-tarsel --version\n";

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
  auto folders = Folders::from_environment();
  if (!folders) {
    std::fprintf(stderr, "error while building DJ Tarsels: %s\n", folders.error().c_str());
    return 101;
  }
  if (!args.empty() && args[0] == "console") {
    if (args.size() != 1) {
      std::cerr << usage;
      return 2;
    }
    Application app(*folders);
    return run_console(app, std::cin, std::cout);
  }
  if (!args.empty() && args[0] == "serve") {
    ServeOptions options;
    for (std::size_t i = 1; i < args.size(); ++i) {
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
    Application app(*folders);
    return run_serve(app, options);
  }
  // Desktop mode: until the window exists, serve the interface on loopback.
  for (const auto& arg : args) {
    if (arg != "--autostart") {
      std::cerr << usage;
      return 2;
    }
  }
  Application app(*folders);
  return run_serve(app, ServeOptions{});
}

}  // namespace djt::shell
