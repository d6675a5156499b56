#pragma once
// TLS credentials made from a node key: a self-signed Ed25519 certificate whose public key is
// the node id. Peers are checked by that key alone (pinning), not by any authority.
#include <gnutls/gnutls.h>

#include <memory>
#include <optional>

#include "p2p/net/identity.hpp"
#include "platform/expected.hpp"

namespace djt::net {

// Only TLS 1.3; Ed25519 signatures are in NORMAL's list.
inline constexpr const char* tls_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

class TlsIdentity {
 public:
  static Expected<std::shared_ptr<TlsIdentity>> create(const SecretKey& key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const noexcept { return cred_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The node id carried by the peer's certificate in an ongoing handshake: exactly one
// certificate holding an Ed25519 key. Empty when there is none or it is of another kind.
[[nodiscard]] std::optional<NodeId> peer_node_id(gnutls_session_t session);

}  // namespace djt::net
