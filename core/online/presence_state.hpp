#pragma once
// The background presence managed state: configuration and the one heartbeat loop.
namespace djt::online {

struct BackgroundPresenceState {};

}  // namespace djt::online
