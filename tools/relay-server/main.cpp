// crvn_relay_server: the relay service on one event loop.
//
//   crvn_relay_server [--listen HOST:PORT] [--max-sessions N] [--max-pipes N]
//                     [--max-connections N] [--session-idle-ms N] [--control-wait-ms N]
//
// The credential every request must present is read from $CRVN_RELAY_CREDENTIAL
// or from the file named by --credential-file (one a line; every one is
// accepted, each with its own session cap); none is ever printed. Started
// without one it says so on stderr. Prints
// "listening HOST:PORT" once it accepts connections, and on SIGINT or SIGTERM
// a last line "stats sessions=N pipes=N bytes_piped=N refused=N".

#include <crvn/relay_client/connect.h>

#include <asio/signal_set.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "relay_server.h"

int main(int argc, char** argv) {
    using namespace crvn;
    std::string listen = "0.0.0.0:39560";
    relay_server::ServerConfig config;
    if (const char* env = std::getenv("CRVN_RELAY_CREDENTIAL")) {
        config.credential = env;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto number = [&] { return std::strtoull(value, nullptr, 10); };
        if (!value) {
            std::cerr << "missing value for " << arg << "\n";
            return 2;
        }
        ++i;
        if (arg == "--listen") {
            listen = value;
        } else if (arg == "--credential-file") {
            std::ifstream in(value, std::ios::binary);
            if (!in) {
                std::cerr << "cannot read the credential file\n";
                return 2;
            }
            // One credential a line; the first is the main one.
            config.credential.clear();
            config.more_credentials.clear();
            bool first = true;
            for (std::string line; std::getline(in, line);) {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                if (line.empty()) {
                    continue;
                }
                if (first) {
                    config.credential = std::move(line);
                    first = false;
                } else {
                    config.more_credentials.push_back(std::move(line));
                }
            }
        } else if (arg == "--max-sessions") {
            config.max_sessions = number();
        } else if (arg == "--max-pipes") {
            config.max_pipes = number();
        } else if (arg == "--max-connections") {
            config.max_connections = number();
        } else if (arg == "--session-idle-ms") {
            config.session_idle = std::chrono::milliseconds(number());
        } else if (arg == "--control-wait-ms") {
            config.control_wait = std::chrono::milliseconds(number());
        } else {
            std::cerr << "unknown option " << arg << "\n";
            return 2;
        }
    }
    auto endpoint = relay_client::parse_socket_address(listen);
    if (!endpoint) {
        std::cerr << "--listen needs an address literal and a port\n";
        return 2;
    }
    if (const auto warning = relay_server::start_warning(config)) {
        std::cerr << *warning << std::endl;
    }
    asio::io_context io(1);
    try {
        relay_server::RelayServer server(io, *endpoint, config);
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](std::error_code, int) {
            // What this run carried, for scenarios and for people running it.
            const auto stats = server.stats();
            std::cout << "stats sessions=" << stats.sessions << " pipes=" << stats.pipes
                      << " bytes_piped=" << stats.bytes_piped << " refused=" << stats.refused
                      << std::endl;
            server.stop();
            io.stop();
        });
        const auto bound = server.local_endpoint();
        std::cout << "listening " << bound.address().to_string() << ":" << bound.port()
                  << std::endl;
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "relay server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
