#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace crvn::crypto {

// Bytes from the operating system's random source; aborts if it fails, since nothing
// sound can go on without it.
void random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();

// A random version-4 UUID, lower-case and hyphenated.
std::string random_uuid_v4();

}  // namespace crvn::crypto
