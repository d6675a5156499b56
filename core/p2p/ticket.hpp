#pragma once
// The text that names one blob on one node: node id, BLAKE3 hash and blob format. No
// addresses: the downloader finds the node through discovery by its id alone.
#include <optional>
#include <string>
#include <string_view>

#include "p2p/blake3_tree.hpp"
#include "p2p/identity.hpp"

namespace djt::p2p {

enum class BlobFormat : std::uint8_t { raw = 0 };

struct Ticket {
  NodeId node;
  Cv hash;
  BlobFormat format = BlobFormat::raw;
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// "blob" + base32 of (version 1, format, node id, hash): one text per node and content.
[[nodiscard]] std::string ticket_text(const Ticket& ticket);
// Strict: anything but the exact form of a raw-blob ticket with a valid node id is refused.
[[nodiscard]] std::optional<Ticket> parse_ticket(std::string_view text);

}  // namespace djt::p2p
