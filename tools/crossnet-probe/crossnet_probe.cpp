// crvn_crossnet_probe: one cross-network operation from the device side, for
// scenario tests run inside network namespaces. Prints key=value lines.
//
//   crvn_crossnet_probe stun FIRST SECOND       two-server probe: srflx= nat= second=
//   crvn_crossnet_probe query SERVER            one Binding query: srflx=
//   crvn_crossnet_probe allocate RELAY          session=
//   crvn_crossnet_probe send RELAY SESSION FILE     initiator: sends FILE through the pipe
//   crvn_crossnet_probe receive RELAY SESSION FILE  responder: writes what arrives to FILE
//   crvn_crossnet_probe dial HOST:PORT          reachable=1|0
//
// The relay credential comes from $CRVN_RELAY_CREDENTIAL. Exit status 0 on success.

#include <crvn/connected/connected.h>
#include <crvn/crypto/hash.h>
#include <crvn/relay_client/relay_client.h>
#include <crvn/stun/stun.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

using namespace crvn;
using namespace std::chrono_literals;

namespace {

// Size of the local buffer on either side. The stream carries a length and no chunk marks, so
// sender and receiver need not agree on it.
constexpr std::size_t kChunk = 256 * 1024;

std::string credential() {
    // getenv returns null for an unset variable, and a std::string must not be built from null, so
    // a missing credential becomes an empty one.
    const char* env = std::getenv("CRVN_RELAY_CREDENTIAL");
    return env ? env : "";
}

// Both ends of a transfer name the same relay and session and differ only in their role.
relay_client::NegotiateRequest request(const std::string& relay, const std::string& session,
                                       relay_client::Role role) {
    relay_client::NegotiateRequest r;
    r.endpoint = relay;
    r.session_id = session;
    r.credential = credential();
    r.role = role;
    return r;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        // High half first: 0xa3 becomes "a3".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Length (8 bytes), the bytes, then the receiver's SHA-256 of what it got.
asio::awaitable<int> send_file(std::string relay, std::string session, std::string path) {
    auto stream =
        co_await relay_client::negotiate(request(relay, session, relay_client::Role::Initiator));
    if (!stream) {
        std::cout << "error=" << stream.error().to_string() << std::endl;
        co_return 1;
    }
    std::ifstream in(path, std::ios::binary);
    // The size is found by seeking to the end, then the file is rewound. It is needed up front
    // because the header promises the receiver exactly this many bytes.
    in.seekg(0, std::ios::end);
    const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
    in.seekg(0);
    // Big-endian: byte 0 takes the top eight bits (shift 56) and byte 7 the lowest (shift 0), so a
    // size of 258 ends in 01 02. receive_file rebuilds it in the same order.
    std::array<std::uint8_t, 8> header{};
    for (int i = 0; i < 8; ++i)
        header[i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    if (!co_await session::write_all(**stream, header)) {
        std::cout << "error=write failed" << std::endl;
        co_return 1;
    }
    crypto::Sha256 digest;
    std::vector<std::uint8_t> buf(kChunk);
    // A file of 600,000 bytes goes out as 262,144, 262,144 and 75,712. An empty file skips the
    // loop, and only the header and the digest cross the pipe.
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(n));
        digest.update(std::span(buf.data(), n));
        if (!co_await session::write_all(**stream, std::span(buf.data(), n))) {
            std::cout << "error=write failed" << std::endl;
            co_return 1;
        }
        left -= n;
    }
    // The receiver sends its digest after its last byte, so this read also keeps the sender and
    // its stream alive until everything has arrived.
    std::array<std::uint8_t, 32> theirs{};
    if (!co_await session::read_exact(**stream, theirs)) {
        std::cout << "error=no digest from the receiver" << std::endl;
        co_return 1;
    }
    const auto mine = digest.finish();
    const bool same = std::equal(mine.begin(), mine.end(), theirs.begin());
    // The figures are printed on a mismatch too; intact=0 and exit status 1 then tell of it.
    std::cout << "bytes=" << size << "\nsha256=" << hex(mine) << "\nintact=" << (same ? 1 : 0)
              << std::endl;
    co_return same ? 0 : 1;
}

// Mirror of send_file. The strings are taken by value so that they live in the coroutine's frame;
// a reference could dangle once the coroutine suspends.
asio::awaitable<int> receive_file(std::string relay, std::string session, std::string path) {
    auto stream =
        co_await relay_client::negotiate(request(relay, session, relay_client::Role::Responder));
    if (!stream) {
        std::cout << "error=" << stream.error().to_string() << std::endl;
        co_return 1;
    }
    std::array<std::uint8_t, 8> header{};
    if (!co_await session::read_exact(**stream, header)) {
        std::cout << "error=no header" << std::endl;
        co_return 1;
    }
    std::uint64_t size = 0;
    // Each step moves the earlier bytes up by eight bits, so the first byte received ends as the
    // highest.
    for (auto b : header)
        size = (size << 8) | b;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    crypto::Sha256 digest;
    std::vector<std::uint8_t> buf(kChunk);
    for (std::uint64_t left = size; left > 0;) {
        // Never asks for more than the announced length still lacks, so the loop ends exactly at
        // the last byte of the file.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        // read_some may deliver less than asked for. The digest, the file and the remaining count
        // therefore all use *n and not want.
        auto n = co_await (**stream).read_some(std::span(buf.data(), want));
        if (!n) {
            std::cout << "error=" << n.error().text << std::endl;
            co_return 1;
        }
        digest.update(std::span(buf.data(), *n));
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(*n));
        left -= *n;
    }
    // Closing flushes the file before the digest goes out, so nothing is left in this process's
    // buffer when the sender gets its answer.
    out.close();
    const auto mine = digest.finish();
    // This side passes no verdict; it reports its hash and the sender compares.
    co_await session::write_all(**stream, mine);
    std::cout << "bytes=" << size << "\nsha256=" << hex(mine) << std::endl;
    co_return 0;
}

// Blocks for the lookup, with a limit of 10 seconds. It prints the error itself, so callers only
// have to return 1.
std::optional<stun::SocketAddress> stun_address(const std::string& text) {
    auto checked = connected::run_on_relay_runtime(
        connected::resolve_stun_endpoint(text, std::chrono::seconds(10)));
    if (!checked) {
        std::cout << "error=" << checked.error() << std::endl;
        return std::nullopt;
    }
    return *checked;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "usage: crvn_crossnet_probe stun|query|allocate|send|receive|dial ...\n";
        return 2;
    }
    const std::string& cmd = args[0];
    const stun::SocketAddress any(asio::ip::address_v4::any(), 0);
    // The count includes the command word, here stun plus two servers. A wrong count matches no
    // branch and ends at "bad arguments" with status 2.
    if (cmd == "stun" && args.size() == 3) {
        auto first = stun_address(args[1]);
        auto second = stun_address(args[2]);
        if (!first || !second)
            return 1;
        auto got = connected::run_on_relay_runtime(stun::probe_two_servers(any, *first, *second));
        if (!got) {
            // A failed probe still prints a nat line, so a script that reads that key finds
            // Unknown.
            std::cout << "error=" << got.error().to_string() << "\nnat=Unknown" << std::endl;
            return 1;
        }
        // The class is worked out from the mapped address each of the two servers reported, which
        // is why one server is not enough.
        const auto nat = stun::classify_mappings(any, got->first, got->second);
        std::cout << "srflx=" << stun::address_text(got->first)
                  << "\nsecond=" << stun::address_text(got->second)
                  << "\nnat=" << stun::to_string(nat) << std::endl;
        return 0;
    }
    if (cmd == "query" && args.size() == 2) {
        auto server = stun_address(args[1]);
        if (!server)
            return 1;
        auto got = connected::run_on_relay_runtime(stun::query_mapped_address(any, *server));
        if (!got) {
            std::cout << "error=" << got.error().to_string() << std::endl;
            return 1;
        }
        std::cout << "srflx=" << stun::address_text(*got) << std::endl;
        return 0;
    }
    if (cmd == "allocate" && args.size() == 2) {
        auto got = connected::run_on_relay_runtime(
            connected::allocate_relay_session(args[1], credential()));
        if (!got) {
            std::cout << "error=" << got.error().to_string()
                      << "\ncode=" << connected::relay_error_code(got.error()) << std::endl;
            return 1;
        }
        std::cout << "session=" << *got << std::endl;
        return 0;
    }
    if (cmd == "send" && args.size() == 4) {
        // run_on_relay_runtime hands back the coroutine's result, which becomes the exit status: 0
        // only if the receiver's digest matched.
        return connected::run_on_relay_runtime(send_file(args[1], args[2], args[3]));
    }
    if (cmd == "receive" && args.size() == 4) {
        return connected::run_on_relay_runtime(receive_file(args[1], args[2], args[3]));
    }
    if (cmd == "dial" && args.size() == 2) {
        // The short limit matters where packets are silently dropped, as a connect could otherwise
        // hang for long. Being unreachable is an answer and not an error, so the status is 0
        // either way.
        auto got = connected::run_on_relay_runtime(relay_client::connect_endpoint(args[1], 1500ms));
        std::cout << "reachable=" << (got ? 1 : 0) << std::endl;
        return 0;
    }
    std::cerr << "bad arguments\n";
    return 2;
}
