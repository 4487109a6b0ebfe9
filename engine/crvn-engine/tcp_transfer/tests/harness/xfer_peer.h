#pragma once
// Both ends of a real transfer connection for tests and benchmarks that need
// two processes: a listener that accepts one connection, runs the handshake
// as responder and receives every offered file into an inbox, and a connector
// that dials, runs the handshake as initiator and sends files. Each end knows
// its own identity seed and the peer's public key, so the signed handshake
// runs for real.
//
// Both report on their output, one line per event:
//   port=N                                   (listener, once bound)
//   progress bytes=N                         (with progress on, when it moves)
//   received name=S bytes=N data_frames=N chunks_held=N path=P result=ok
//   sent name=S bytes=N data_frames=N result=ok
//   ... result=error error=TEXT              (then the end exits with 1)
//   done files=N

#include <crvn/crypto/types.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace crvn::tcp_transfer::harness {

struct Identity {
    crypto::Key32 seed{};
    crypto::Key32 peer_public_key{};
};

struct ListenConfig {
    std::uint16_t port = 0;  // 0: any free port
    std::filesystem::path inbox;
    Identity identity;
    bool progress = false;
};

struct ConnectConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::vector<std::filesystem::path> files;
    Identity identity;
    bool progress = false;
};

// Exit codes: 0 when every file arrived (or was sent), 1 otherwise.
int run_listener(const ListenConfig& config, std::ostream& out);
int run_connector(const ConnectConfig& config, std::ostream& out);

// Parses the command line of crvn_xfer_peer and runs the chosen end:
//   --listen PORT --inbox DIR --seed HEX --peer-key HEX [--progress]
//   --connect HOST:PORT --file PATH [--file PATH ...] --seed HEX --peer-key HEX [--progress]
// 2 for a command line it does not understand.
int run_from_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace crvn::tcp_transfer::harness
