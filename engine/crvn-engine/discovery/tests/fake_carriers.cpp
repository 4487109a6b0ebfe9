/*
 * Stands in for the network under a Discovery so that tests can feed it input and read back what
 * it sent. Rig's constructor fills a DiscoveryEnv with callbacks that hand out fake sockets and
 * responders, each holding a shared pointer to a log the Rig also keeps. A test queues datagrams
 * or events in those logs, drives Discovery, then inspects the recorded sends. Failure flags are
 * read at the moment of the call, so a test can set them after the Rig is built.
 */
#include "fake_carriers.h"

#include <crvn/crypto/hash.h>

#include <algorithm>

namespace crvn::discovery::testing {

std::error_code FakeSocket::send_v4(const std::string& bytes, const Ipv4& to, std::uint16_t port) {
    // A failed send leaves no record, so a count of sent datagrams holds only those reported as
    // successful.
    if (log_->fail_sends) {
        return std::make_error_code(std::errc::network_unreachable);
    }
    log_->sent.push_back({bytes, ipv4_text(to), port});
    return {};
}

std::error_code FakeSocket::send_v6(const std::string& bytes, const std::array<std::uint8_t, 16>&,
                                    std::uint16_t port, bool& bind_failed) {
    bind_failed = false;
    // The address is dropped and the literal "v6" takes the host's place, so sent_to("v6", port)
    // finds these. fail_sends has no effect here.
    log_->sent.push_back({bytes, "v6", port});
    return {};
}

std::variant<ReceivedDatagram, std::error_code> FakeSocket::receive(std::size_t limit) {
    // Counts polls that find nothing as well as those that deliver.
    ++log_->receives;
    if (log_->incoming.empty()) {
        return std::make_error_code(std::errc::operation_would_block);
    }
    ReceivedDatagram d = std::move(log_->incoming.front());
    // Popped before the size check, so an oversized datagram is lost with its error and the next
    // call moves on to the one behind it.
    log_->incoming.pop_front();
    if (d.bytes.size() > limit) {
        return std::make_error_code(std::errc::message_size);
    }
    return d;
}

std::error_code FakeSocket::join_group(const Ipv4&, const Ipv4& interface_address) {
    log_->joined.push_back(interface_address);
    return {};
}

std::expected<std::string, std::string> FakeResponder::register_service(
    const ServiceDescription& d) {
    if (log_->fail_register) {
        return std::unexpected(std::string("refused"));
    }
    log_->registered.push_back(d);
    return d.label + "." + std::string(kServiceType);
}

void FakeResponder::unregister(const std::string& full_name) {
    log_->unregistered.push_back(full_name);
}

std::optional<MdnsEvent> FakeResponder::try_take_event() {
    if (log_->events.empty()) {
        return std::nullopt;
    }
    MdnsEvent e = std::move(log_->events.front());
    log_->events.pop_front();
    return e;
}

Rig::Rig(std::string name) {
    // The callbacks below capture this, so the Rig must stay at one address while discovery lives.
    // discovery is the last member declared and therefore the first destroyed, while the state
    // they use still exists.
    DiscoveryEnv env;
    env.clock = &clock;
    env.interfaces = [this] { return interfaces; };
    env.open_udp =
        [this](std::uint16_t) -> std::variant<std::unique_ptr<DatagramSocket>, std::error_code> {
        if (udp_fails) {
            return std::make_error_code(std::errc::address_in_use);
        }
        // Every socket opened shares the one log, so all of them draw from the same incoming
        // queue.
        return std::unique_ptr<DatagramSocket>(std::make_unique<FakeSocket>(socket));
    };
    env.make_responder =
        [this](std::string) -> std::expected<std::unique_ptr<MdnsResponder>, std::string> {
        if (mdns_fails) {
            return std::unexpected(std::string("no responder"));
        }
        return std::unique_ptr<MdnsResponder>(std::make_unique<FakeResponder>(responder));
    };
    env.outbound_address = [] { return std::optional<Ipv4>(Ipv4{192, 168, 7, 7}); };
    env.send_ack_tcp = [this](std::string_view host, std::uint16_t port, std::string_view from,
                              std::string_view to, std::string_view sas) {
        tcp_sends.push_back("ack|" + std::string(host) + "|" + std::to_string(port) + "|" +
                            std::string(from) + "|" + std::string(to) + "|" + std::string(sas));
        return true;
    };
    env.send_reject_tcp = [this](std::string_view host, std::uint16_t port, std::string_view from,
                                 std::string_view to) {
        tcp_sends.push_back("reject|" + std::string(host) + "|" + std::to_string(port) + "|" +
                            std::string(from) + "|" + std::string(to));
        return true;
    };
    env.allow_loopback = false;
    discovery = std::make_unique<Discovery>(std::move(name), std::move(env));
}

void Rig::arrive(std::string bytes, std::string source) {
    // Only queues the datagram; nothing reacts until Discovery next reads its socket.
    socket->incoming.push_back({std::move(bytes), std::move(source), false});
}

std::vector<std::string> Rig::sent_to(const std::string& host, std::uint16_t port) const {
    std::vector<std::string> out;
    for (const SentDatagram& s : socket->sent) {
        if (s.host == host && s.port == port) {
            out.push_back(s.bytes);
        }
    }
    return out;
}

// Counts by the prefix CRVNP, which CRVNP1 and CRVNPA texts share and CRVNB1 beacons and CRVNN1
// neighbour lists do not.
std::size_t Rig::pairing_texts_sent() const {
    return static_cast<std::size_t>(
        std::count_if(socket->sent.begin(), socket->sent.end(),
                      [](const SentDatagram& s) { return s.bytes.starts_with("CRVNP"); }));
}

std::string fp_of(const std::string& id) {
    return crypto::short_fingerprint(crypto::as_bytes(id));
}

LanInterface lan(const std::string& address, const std::string& mask, bool virtual_adapter) {
    LanInterface l;
    // Both results are dereferenced unchecked, so callers must pass text that parses.
    l.address = *parse_ipv4(address);
    l.netmask = *parse_ipv4(mask);
    for (std::size_t i = 0; i < 4; ++i) {
        l.broadcast[i] = static_cast<std::uint8_t>(l.address[i] | ~l.netmask[i]);
    }
    l.virtual_adapter = virtual_adapter;
    return l;
}

}  // namespace crvn::discovery::testing
