#pragma once
// The text a send refuses a path with that names no file to send.

#include <string>

namespace crvn::engine {

// "missing file: " and the path (callers read the refusal's reason from
// that prefix), then, when the path names something that is not a file,
// what it is: "missing file: /home/u/Photos (a folder)".
std::string missing_file_text(const std::string& path);

}  // namespace crvn::engine
