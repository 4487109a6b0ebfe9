// crvn_xfer_peer: one end of a real transfer connection, for tests that run
// sender and receiver as two processes (see xfer_peer.h).

#include <iostream>
#include <string>
#include <vector>

#include "xfer_peer.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return crvn::tcp_transfer::harness::run_from_args(args, std::cout, std::cerr);
}
