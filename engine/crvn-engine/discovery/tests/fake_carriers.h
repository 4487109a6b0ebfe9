#pragma once
// In-memory carriers for discovery tests: a datagram socket that records what
// is sent and hands out queued datagrams, a DNS-SD responder that records
// registrations and hands out queued events, and a rig that builds a
// Discovery on a fake clock with both.

#include <crvn/discovery/discovery.h>
#include <crvn/platform/clock.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace crvn::discovery::testing {

// Two peers the pump tests hear from.
inline constexpr const char* kPeer = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* kThird = "99999999-2222-4333-8444-555555555555";

struct SentDatagram {
    std::string bytes;
    std::string host;
    std::uint16_t port;
};

struct SocketLog {
    std::vector<SentDatagram> sent;
    std::deque<ReceivedDatagram> incoming;
    std::vector<Ipv4> joined;
    std::size_t receives = 0;
    bool fail_sends = false;
};

class FakeSocket final : public DatagramSocket {
  public:
    explicit FakeSocket(std::shared_ptr<SocketLog> log) : log_(std::move(log)) {}
    std::error_code send_v4(const std::string& bytes, const Ipv4& to, std::uint16_t port) override;
    std::error_code send_v6(const std::string& bytes, const std::array<std::uint8_t, 16>& to,
                            std::uint16_t port, bool& bind_failed) override;
    std::variant<ReceivedDatagram, std::error_code> receive(std::size_t limit) override;
    std::error_code join_group(const Ipv4& group, const Ipv4& interface_address) override;
    std::error_code set_multicast_loop(bool) override { return {}; }
    std::error_code set_multicast_ttl(int) override { return {}; }

  private:
    std::shared_ptr<SocketLog> log_;
};

struct ResponderLog {
    std::vector<ServiceDescription> registered;
    std::vector<std::string> unregistered;
    std::deque<MdnsEvent> events;
    bool fail_register = false;
    bool shut_down = false;
};

class FakeResponder final : public MdnsResponder {
  public:
    explicit FakeResponder(std::shared_ptr<ResponderLog> log) : log_(std::move(log)) {}
    std::expected<std::string, std::string> register_service(const ServiceDescription& d) override;
    void unregister(const std::string& full_name) override;
    std::expected<void, std::string> browse(std::string_view) override { return {}; }
    std::optional<MdnsEvent> try_take_event() override;
    void shutdown() override { log_->shut_down = true; }

  private:
    std::shared_ptr<ResponderLog> log_;
};

struct Rig {
    platform::FakeClock clock;
    std::shared_ptr<SocketLog> socket = std::make_shared<SocketLog>();
    std::shared_ptr<ResponderLog> responder = std::make_shared<ResponderLog>();
    std::vector<LanInterface> interfaces;
    bool udp_fails = false;
    bool mdns_fails = false;
    std::vector<std::string> tcp_sends;  // "ack|host|port|text" / "reject|..."
    std::unique_ptr<Discovery> discovery;

    explicit Rig(std::string name = "Corvane");
    Discovery& d() { return *discovery; }
    // A peer datagram arriving from `source`.
    void arrive(std::string bytes, std::string source);
    // Datagrams sent to this host:port.
    std::vector<std::string> sent_to(const std::string& host, std::uint16_t port) const;
    // Pairing texts (offers, acknowledgements, rejections) sent anywhere.
    std::size_t pairing_texts_sent() const;
    void advance_ms(long ms) { clock.advance(std::chrono::milliseconds(ms)); }
};

// The short fingerprint of an id, as peers write it.
std::string fp_of(const std::string& id);
LanInterface lan(const std::string& address, const std::string& mask, bool virtual_adapter = false);

}  // namespace crvn::discovery::testing
