/*
 * Turns a ticket into text and back through one fixed 66-byte body: version at byte 0, format at
 * 1, node id at 2, hash at 34. Writer and parser repeat these offsets, so the layout must change
 * in both together.
 */
#include "p2p/ticket.hpp"

#include <algorithm>

#include "p2p/hash_text.hpp"

namespace djt::p2p {
namespace {
constexpr std::string_view kPrefix = "blob";
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kBodyLen = 2 + 32 + 32;
}  // namespace

std::string ticket_text(const Ticket& ticket) {
  std::uint8_t body[kBodyLen];
  body[0] = kVersion;
  body[1] = static_cast<std::uint8_t>(ticket.format);
  std::copy(ticket.node.bytes.begin(), ticket.node.bytes.end(), body + 2);
  std::copy(ticket.hash.begin(), ticket.hash.end(), body + 34);
  return std::string(kPrefix) + base32_lower(body);
}

std::optional<Ticket> parse_ticket(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  auto body = parse_base32_lower(text.substr(kPrefix.size()));
  if (!body || body->size() != kBodyLen) return std::nullopt;
  // Only the raw format gets past here, so t.format can keep its default below.
  if ((*body)[0] != kVersion || (*body)[1] != static_cast<std::uint8_t>(BlobFormat::raw)) return std::nullopt;
  Ticket t;
  std::copy_n(body->begin() + 2, 32, t.node.bytes.begin());
  std::copy_n(body->begin() + 34, 32, t.hash.begin());
  if (!valid_node_id(t.node)) return std::nullopt;
  return t;
}

}  // namespace djt::p2p
