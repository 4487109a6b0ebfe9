#pragma once
// transfer_bench --relay: the same transfer through a relay server. The
// bench's sender and receiver speak plain TCP, so a bridge on each side
// carries their bytes into a negotiated relay pipe: sender -> bridge ->
// relay -> bridge -> receiver, all on loopback. The two bridge hops are
// extra copies a device does not make, so the figure is a lower bound.

#include <cstdint>
#include <memory>
#include <string>

namespace crvn::bench {

class RelayBridge {
  public:
    // A relay server, a session, and both bridges; the responder side dials
    // the receiver at `receiver_port` once its pipe is up.
    static std::unique_ptr<RelayBridge> start(std::uint16_t receiver_port, std::string& error);
    virtual ~RelayBridge() = default;
    // Where the sender dials instead of the receiver.
    virtual std::uint16_t sender_port() const = 0;
    virtual std::uint64_t bytes_piped() const = 0;
};

}  // namespace crvn::bench
