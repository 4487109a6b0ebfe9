// One device's discovery as a process, for scenario tests in network
// namespaces: it ticks its Discovery every 100 ms on the real clock and
// prints what it learns as lines; commands come on standard input.
//
//   discovery_driver --seed NAME --data DIR --bind ADDR --port PORT [--quiet]
//   (the same arguments as crvn_hub_driver, so one runner starts both;
//   NAME is the display name, DIR and ADDR are not used)
//
// Lines out: "ready id=.. port=..", "seen id=.. host=.. via=.. second=0|1",
// "gone id=..", "inbound from=..", "paired from=..", "rejected by=..",
// and "ok VERB" / "err VERB why" after each command.
// Commands: "offer ID SAS", "ack", "reject", "forge-ack TO SAS HOST", "peers", "quit".

#include <arpa/inet.h>
#include <crvn/common/log.h>
#include <crvn/discovery/datagram.h>
#include <crvn/discovery/discovery.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/pairing/pairing_machine.h>
#include <crvn/platform/clock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

using namespace crvn::discovery;

namespace {

// Runs one discovery peer in a single-threaded loop. A round waits briefly for input, runs the
// complete command lines, sends an offer that is due, ticks Discovery and prints what differs from
// the round before. Discovery supplies the peers and carries the messages, PairingMachine judges
// requests and answers, and main passes data between them. Commands run before the tick, so they
// see the peers of the previous round. Each output line is flushed, since a test waits for it on a
// pipe.
void say(const std::string& line) {
    std::cout << line << std::endl;
}

// Goes around Discovery with a socket of its own, so forge-ack can send any text to any host, from
// a port the system picks.
bool send_raw(const std::string& text, const std::string& host) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    // True means that the system took the datagram, not that it arrived.
    const bool ok =
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "Corvane";
    std::uint16_t port = kDefaultTcpPort;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seed" && i + 1 < argc) {
            name = argv[++i];
        } else if (a == "--port" && i + 1 < argc) {
            port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
        } else if ((a == "--data" || a == "--bind") && i + 1 < argc) {
            // Steps over the value, so the next round does not read it as an option.
            ++i;
        } else if (a == "--quiet") {
            quiet = true;
        }
    }
    // Set before Discovery is made, so the level already holds for its first log lines.
    if (quiet) {
        crvn::log::set_max_level(crvn::log::Level::Warn);
    }
    Discovery d(name);
    // The engine's judge of the answers to our offer; the driver proves
    // nothing, so an answer it takes is reported as paired.
    crvn::pairing::PairingMachine machine(crvn::platform::system_clock());
    d.os = "linux";
    d.bound_port = port;
    d.start();
    say("ready id=" + d.local_id + " pubkey=none port=" + std::to_string(d.tcp_port) +
        " limited=" + (d.limited ? "1" : "0") + " mdns=" + (d.mdns ? "1" : "0"));

    std::map<std::string, std::string> shown;  // id -> last printed line
    // The sender last announced by "inbound", so a waiting request is printed once and not in
    // every round.
    std::optional<std::string> shown_inbound;
    // Holds the bytes after the last newline until the rest of their line arrives.
    std::string input;
    for (;;) {
        pollfd p{0, POLLIN, 0};
        // The timeout paces the loop. Input ends the wait early, so a tick can follow the last one
        // in less than 100 ms.
        if (::poll(&p, 1, 100) > 0) {
            char buffer[512];
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            // End of input or a failed read stops the driver as quit does; an unfinished line is
            // dropped.
            if (n <= 0) {
                break;
            }
            // A read can end inside a line: "pee" waits here, and "rs" with its newline completes
            // the command.
            input.append(buffer, static_cast<std::size_t>(n));
        }
        // A break in the command loop leaves only that loop, so the flag carries quit out to the
        // main one.
        bool quit = false;
        for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
            std::istringstream words(input.substr(0, nl));
            // Removed before the command runs, so the continue below cannot meet the same line
            // again; words has its own copy.
            input.erase(0, nl + 1);
            std::string cmd;
            words >> cmd;
            if (cmd == "quit") {
                quit = true;
                break;
            }
            if (cmd == "offer") {
                std::string id, sas;
                words >> id >> sas;
                // The address comes from the peer list, so only a device that is currently listed
                // can be offered pairing.
                const auto it = std::find_if(d.peers.begin(), d.peers.end(),
                                             [&](const DiscoveredPeer& p) { return p.id == id; });
                if (it == d.peers.end()) {
                    say("err " + cmd + " no such peer");
                } else {
                    // The machine gets the target first and then the request to use datagrams. The
                    // "ok" does not mean the offer has left: d.send_pairing_offer is called
                    // further down, once offer_datagram_due returns it.
                    machine.begin_offer(crvn::pairing::OfferTarget{it->id, it->host, it->port, sas,
                                                                   crvn::pairing::OfferRoute::Lan});
                    machine.send_offer_by_datagram({it->id, sas, it->host, it->port});
                    say("ok " + cmd);
                }
            } else if (cmd == "ack" || cmd == "reject") {
                if (!machine.first_request()) {
                    say("err " + cmd + " no inbound offer");
                    continue;
                }
                // Takes the request out of the machine, so one request gets one answer. The check
                // above makes the dereference valid.
                const auto in = *machine.take_first_request();
                if (cmd == "ack") {
                    d.send_pairing_ack({in.from_id, in.name, in.host, in.fingerprint, "", in.port},
                                       in.sas);
                } else {
                    // A refusal is told to the machine as well as to the offering device; an ack
                    // goes to the device alone.
                    machine.note_rejected(in.from_id, in.sas);
                    d.send_pairing_reject(in.host, in.port, in.from_id);
                }
                say("ok " + cmd);
            } else if (cmd == "forge-ack") {
                std::string to, sas, host;
                words >> to >> sas >> host;
                // The sender is this device's real id, the other fields are as typed. The machine
                // is not asked, so no inbound offer is needed.
                const bool sent = send_raw(PairingAckText{d.local_id, to, sas}.to_text(), host);
                say(sent ? "ok " + cmd : "err " + cmd + " send failed");
            } else if (cmd == "peers") {
                for (const auto& p : d.peers) {
                    say("peer id=" + p.id + " host=" + p.host);
                }
                // Comes after the list, so a reader knows that no more peer lines follow.
                say("ok " + cmd);
            } else {
                say("err " + cmd + " unknown command");
            }
        }
        if (quit) {
            break;
        }
        (void)machine.expire_offer_datagrams();
        // At most one offer goes out in a round. The callback gives the machine the peer's address
        // as listed now, which may differ from the one at the time of the command, or none when
        // the peer has gone.
        if (const auto due = machine.offer_datagram_due(
                [&](std::string_view id) -> std::optional<crvn::pairing::EntryAddress> {
                    const auto it = std::find_if(d.peers.begin(), d.peers.end(),
                                                 [&](const auto& p) { return p.id == id; });
                    if (it == d.peers.end()) {
                        return std::nullopt;
                    }
                    return crvn::pairing::EntryAddress{it->host, it->port};
                })) {
            d.send_pairing_offer(due->to_id, due->sas, due->host, due->port);
        }
        d.tick();
        std::set<std::string> present;
        for (const DiscoveredPeer& p : d.peers) {
            present.insert(p.id);
            // The printed line is also what gets compared, so a change in any of its fields, such
            // as a new port, prints the peer again.
            const std::string line = "seen id=" + p.id + " host=" + p.host +
                                     " via=" + d.via_of(p.id).value_or("") +
                                     " second=" + (d.second_hand.contains(p.id) ? "1" : "0") +
                                     " port=" + std::to_string(p.port) + " name=" + p.name;
            // For a new id the index makes an empty entry, which equals no line, so a first
            // sighting is printed.
            if (shown[p.id] != line) {
                shown[p.id] = line;
                say(line);
            }
        }
        // erase returns the next entry, so only the other branch steps on. A forgotten peer that
        // comes back is printed as seen again.
        for (auto it = shown.begin(); it != shown.end();) {
            if (!present.contains(it->first)) {
                say("gone id=" + it->first);
                it = shown.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& request : d.take_pairing_requests()) {
            // Echo is answered with a reject at once, with no "inbound" line and no command from
            // the test.
            if (machine.take_request(request) == crvn::pairing::RequestVerdict::Echo) {
                d.send_pairing_reject(request.host, request.port, request.from_id);
            }
        }
        // Done before the check below, so a request that moves up to first place is announced in
        // the same round.
        machine.promote_queued_request();
        if (machine.first_request() && shown_inbound != machine.first_request()->from_id) {
            shown_inbound = machine.first_request()->from_id;
            say("inbound from=" + *shown_inbound);
        }
        // Once no request waits, the same device can be announced again.
        if (!machine.first_request()) {
            shown_inbound.reset();
        }
        // Copied from Discovery in each round, before the answers are judged.
        machine.set_local_id(d.local_id);
        for (const auto& text : d.take_pairing_events()) {
            using crvn::pairing::AnswerVerdict;
            const auto verdict = machine.take(text);
            if (verdict == AnswerVerdict::Queued) {
                // There may be no answer to prove, and then nothing is printed. Verdicts other
                // than Queued and Ended print nothing either.
                if (const auto answer = machine.next_to_prove()) {
                    (void)machine.proof_result(answer->from_id, true);
                    say("paired from=" + answer->from_id);
                }
            } else if (verdict == AnswerVerdict::Ended) {
                say("rejected by=" + machine.rejected_by().value_or(""));
            }
        }
    }
    d.stop();
    return 0;
}
