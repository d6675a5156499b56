// What the depth bound costs: the same texts parsed by nlohmann's own parser (the reference,
// unbounded) and by the bounded entry points, best of several rounds each.
//   djt_json_bench [megabytes]   (default 32)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/json_input.hpp"

namespace {

// Rows like a catalogue page: flat objects of strings and numbers, a few levels deep.
std::string catalogue_text(std::size_t bytes) {
  std::string text = "[";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i) text += ',';
    text += R"({"id":"9b2f5c1e-)" + std::to_string(100000 + i) + R"(","file_name":"Track )" + std::to_string(i) +
            R"(.mp3","bytes":)" + std::to_string(4'000'000 + i) + R"(,"tags":{"genre":"Salsa","bpm":)" +
            std::to_string(90 + i % 60) + R"(,"artists":["Uno","Dos"]},"available":true,"score":0.)" +
            std::to_string(i % 997) + "}";
  }
  return text + "]";
}

// Many short nested messages, as the bridge and the realtime service receive them.
std::string nested_text(std::size_t bytes) {
  std::string one = R"({"a":{"b":[{"c":[1,[2,[3,{"d":null}]]]}]}})";
  std::string text = "[";
  while (text.size() < bytes) text += one + ",";
  text.back() = ']';
  return text;
}

template <class Parse>
double best_seconds(const std::string& text, Parse parse) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const auto value = parse(text);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (value.is_discarded()) std::printf("unexpected refusal\n");
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  for (const auto& [name, text] : {std::pair<const char*, std::string>{"catalogue rows", catalogue_text(mib << 20)},
                                   std::pair<const char*, std::string>{"nested messages", nested_text(mib << 20)}}) {
    const double mb = static_cast<double>(text.size()) / (1 << 20);
    const double reference = best_seconds(text, [](const std::string& t) { return djt::Json::parse(t, nullptr, false); });
    const double standard = best_seconds(text, [](const std::string& t) { return djt::parse_json_standard(t); });
    const double exact = best_seconds(text, [](const std::string& t) { return djt::parse_json(t); });
    std::printf("== %s, %.1f MiB (best of 5)\n", name, mb);
    std::printf("  reference: Json::parse (unbounded)   %7.3f s  %7.1f MiB/s\n", reference, mb / reference);
    std::printf("  parse_json_standard (bounded)        %7.3f s  %7.1f MiB/s  (%+.1f%%)\n", standard, mb / standard,
                100 * (standard / reference - 1));
    std::printf("  parse_json (bounded, exact integers) %7.3f s  %7.1f MiB/s  (%+.1f%%)\n", exact, mb / exact,
                100 * (exact / reference - 1));
  }
}
