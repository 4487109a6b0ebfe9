#pragma once
// DNS-SD as discovery uses it: a responder and browser with a thread of its
// own that registers service instances and delivers browse events into a
// queue the discovery tick drains without waiting. The records' labels and
// TXT properties are built here, as pure functions.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace crvn::discovery {

inline constexpr std::string_view kServiceType = "_corvane._tcp.local.";
// One TXT string holds at most this many bytes ("key=value").
inline constexpr std::size_t kMaxTxtString = 255;

using TxtProperties = std::vector<std::pair<std::string, std::string>>;

struct ServiceDescription {
    std::string label;      // instance label
    std::string host_name;  // label + ".local."
    std::uint16_t port = 0;
    TxtProperties txt;  // in order
};

struct MdnsFound {
    std::string service_type;
    std::string full_name;
};
struct MdnsResolved {
    std::string full_name;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;  // as text, no defined order
    TxtProperties txt;
};
struct MdnsRemoved {
    std::string service_type;
    std::string full_name;
};
struct MdnsOther {
    std::string description;
};
using MdnsEvent = std::variant<MdnsFound, MdnsResolved, MdnsRemoved, MdnsOther>;

// The platform facility. Every call comes from the thread that holds the
// engine lock; the facility's own thread only fills the event queue.
class MdnsResponder {
  public:
    virtual ~MdnsResponder() = default;
    // The full name (label + "." + service type), or why not.
    virtual std::expected<std::string, std::string> register_service(
        const ServiceDescription& d) = 0;
    // Ignores every failure.
    virtual void unregister(const std::string& full_name) = 0;
    virtual std::expected<void, std::string> browse(std::string_view service_type) = 0;
    // The next waiting event, without waiting.
    virtual std::optional<MdnsEvent> try_take_event() = 0;
    virtual void shutdown() = 0;
};

// Avahi's embeddable core on its own threaded poll, in-process: no daemon,
// no D-Bus. `host_label` becomes the responder's host name.
std::expected<std::unique_ptr<MdnsResponder>, std::string> make_avahi_responder(
    std::string host_label);

// Letters and digits kept, everything else "-", hyphens trimmed, "corvane"
// when empty, at most 63 characters.
std::string service_label(std::string_view text);
// The first 8 hexadecimal-digit characters of an id (`limit` of them).
std::string hex_prefix(std::string_view id, std::size_t limit);

// The pull hint's file name: 48 characters, [A-Za-z0-9.-] kept, others "_".
std::string safe_file_name(std::string_view name);
// "to|n|sz|safe name".
std::string pull_hint_text(std::string_view to_id, std::uint32_t count, std::uint64_t bytes,
                           std::string_view file_name);

// A TXT pull hint read back: the part before the first "|" and the rest.
struct PullHint {
    std::string to_id;
    std::uint32_t count = 1;
    std::uint64_t bytes = 0;
    std::string name;
    bool operator==(const PullHint&) const = default;
};
std::optional<PullHint> parse_pull_hint(std::string_view text);

// "peer id|code" split at the first "|".
std::optional<std::pair<std::string, std::string>> parse_ack_pack(std::string_view text);

// The value cut so that "key=value" fits one TXT string, at a UTF-8
// character boundary.
std::string cap_txt_value(std::string_view key, std::string_view value);
// Raw TXT strings ("key=value", "key" alone) as properties; the first of a
// repeated key wins, a string without a key is skipped.
TxtProperties parse_txt_strings(const std::vector<std::string>& strings);
// The value of a key, if present.
std::optional<std::string> txt_value(const TxtProperties& txt, std::string_view key);

}  // namespace crvn::discovery
