/*
 * Gives the store tests a temporary directory, plain file reading and writing, and access to
 * captured log messages. The file helpers do not go through the store, so its output is checked
 * independently.
 */
#pragma once

#include <crvn/common/log.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace crvn::store::testing {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "crvn-store-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs a writable string. A
        // failure leaves the path empty.
        path_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~TempDir() {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the same directory twice.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

inline std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // No value means the file could not be opened; an empty file gives an empty string.
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        // A failed stat reads as mode 0.
        return 0;
    }
    return st.st_mode & 07777;
}

inline fs::path golden(const std::string& name) {
    return fs::path(CRVN_STORE_GOLDEN_DIR) / name;
}

// The messages of the captured events, in order.
inline std::vector<std::string> messages(const log::ScopedTestSink& sink) {
    std::vector<std::string> out;
    for (const auto& r : sink.records()) {
        out.push_back(r.message);
    }
    return out;
}

}  // namespace crvn::store::testing
