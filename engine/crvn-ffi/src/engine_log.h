#pragma once
// The engine log file "crvn-engine.log" in the logs folder of the data
// directory: one line per event, "[platform=<label>] " in front, moved to
// "crvn-engine.log.1" once it reaches the size limit.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace crvn::engine_log {

inline constexpr std::uintmax_t kRotateAtBytes = 2'097'152;

std::expected<void, std::string> set_directory(const std::filesystem::path& dir);
void set_platform(std::string_view text);
// Appends one line; failures go to standard error.
void write(std::string_view text);
std::expected<void, std::error_code> append(const std::filesystem::path& dir,
                                            std::string_view text);

}  // namespace crvn::engine_log
