// Fuzz target: share tickets. Any text is refused or names one raw blob on a valid node id,
// and a ticket that parses writes back to the very same text (one text per node and content).
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "p2p/ticket.hpp"

namespace {

using namespace djt::p2p;

void check(std::string_view text) {
  const auto t = parse_ticket(text);
  if (!t) return;
  if (!valid_node_id(t->node) || t->format != BlobFormat::raw) std::abort();
  if (ticket_text(*t) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check(text);
  // The same text behind the prefix, so that mutations of the body get past it.
  if (!text.starts_with("blob")) check("blob" + text);
  return 0;
}

namespace djt::fuzz {
std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint8_t fill : {1, 7, 200}) {
    djt::net::SecretKey key{};
    for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(fill + i * 3);
    Ticket t;
    t.node = djt::net::public_key(key);
    for (std::size_t i = 0; i < t.hash.size(); ++i) t.hash[i] = static_cast<std::uint8_t>(fill ^ (i * 11));
    const auto text = ticket_text(t);
    out.emplace_back(text.begin(), text.end());
  }
  return out;
}
}  // namespace djt::fuzz
