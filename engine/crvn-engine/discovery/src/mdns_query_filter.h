#pragma once
// Which DNS-SD queries the embedded responder may answer by unicast.

namespace crvn::discovery {

// Avahi answers a legacy unicast query (one sent from a port other than
// 5353) by unicast to wherever the query says it came from, which anyone can
// forge: a few bytes in would send many bytes to a bystander. This attaches a
// socket filter to every mDNS socket of this process that lets such a query
// in only from this machine's own addresses; queries from port 5353 (answered
// by multicast, as the rules prefer) pass as before. Best effort: a socket the
// filter cannot be attached to keeps working unfiltered, and it says so.
void restrict_unicast_queries();

}  // namespace crvn::discovery
