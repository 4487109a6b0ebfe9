#pragma once

// The algorithms every operation uses are fetched once per process and kept
// in statics, made at their first use. Statics are destroyed in the reverse
// order of their making, when the process ends or the library holding them is
// closed: an owner whose threads may still be at work at that moment makes
// them first, so they outlive the owner's teardown.
namespace crvn::crypto {

void prepare_algorithms();

}  // namespace crvn::crypto
