/*
 * Turns a file name supplied with a transfer into a path below the inbox that does not collide
 * with an existing entry. safe_relative_name() reduces the name to plain ASCII components joined
 * by slashes, and unique_target_path() puts that under the inbox, creates the parent folders and
 * tries numbered variants until one is free. The file itself is not created here.
 */
#include "crvn/transfer_hub/target_path.h"

#include <chrono>
#include <system_error>
#include <vector>

namespace crvn::transfer_hub {
namespace {

// The ranges are spelled out because isalnum() depends on the locale.
bool allowed(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Length of the UTF-8 sequence starting with this byte; invalid bytes count
// as one character each, so every byte sequence maps to some "_" run.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    // 0xC0 and 0xC1 could only start overlong forms and bytes above 0xF4 lie beyond Unicode's
    // range, so they keep length 1.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
    }
    // A sequence cut off by the end of the component counts as a single byte, which keeps the loop
    // below within the string.
    if (i + len > s.size()) {
        return 1;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return len;
}

bool is_dot_name(std::string_view c) {
    return c.empty() || c == "." || c == "..";
}

bool exists_at(const std::filesystem::path& p) {
    std::error_code ec;
    // symlink_status: a dangling link still occupies the name.
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found &&
           !ec;
}

}  // namespace

// Backslashes count as separators, and empty, "." and ".." components are dropped rather than
// resolved: "..\docs//my file.txt" becomes "docs/my_file.txt", and "a/../b" becomes "a/b".
std::string safe_relative_name(std::string_view name) {
    std::string text(name);
    for (auto& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string::npos ? text.size() : slash;
        std::string_view comp(text.data() + start, end - start);
        if (!is_dot_name(comp)) {
            std::string clean;
            for (std::size_t i = 0; i < comp.size();) {
                const auto c = static_cast<unsigned char>(comp[i]);
                if (c < 0x80) {
                    clean += allowed(c) ? static_cast<char>(c) : '_';
                    ++i;
                } else {
                    clean += '_';
                    // A whole character becomes one underscore: a two-byte "é" gives "_", not
                    // "__".
                    i += sequence_length(comp, i);
                }
            }
            if (is_dot_name(clean)) {
                clean = "_";
            }
            parts.push_back(std::move(clean));
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    // Names made only of separators and dot components, such as "../", leave nothing to join.
    if (parts.empty()) {
        return "file.bin";
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) {
            out += '/';
        }
        out += parts[i];
    }
    return out;
}

std::filesystem::path unique_target_path(const std::filesystem::path& inbox,
                                         std::string_view name) {
    const std::string safe = safe_relative_name(name);
    // safe has no leading slash, which matters because operator/ would discard the inbox if the
    // right side were absolute.
    const std::filesystem::path candidate = inbox / std::filesystem::path(safe);
    std::error_code ec;
    if (candidate.has_parent_path()) {
        std::filesystem::create_directories(candidate.parent_path(), ec);
    }
    if (!exists_at(candidate)) {
        return candidate;
    }

    const std::size_t slash = safe.rfind('/');
    std::string last = slash == std::string::npos ? safe : safe.substr(slash + 1);
    if (last.empty()) {
        last = "file.bin";
    }
    std::string stem = last;
    std::string ext;
    bool has_ext = false;
    const std::size_t dot = last.rfind('.');
    // Only the last dot splits, so "a.tar.gz" becomes "a.tar-1.gz". A leading dot is part of the
    // stem: ".profile" becomes ".profile-1.bin", using the fallback extension.
    if (dot != std::string::npos && dot != 0) {
        stem = last.substr(0, dot);
        ext = last.substr(dot + 1);
        has_ext = true;
    }
    if (stem.empty()) {
        stem = "file";
    }
    if (!has_ext) {
        ext = "bin";
    }
    const std::filesystem::path folder =
        candidate.has_parent_path() ? candidate.parent_path() : inbox;

    for (int n = 1; n <= 999; ++n) {
        auto numbered = folder / (stem + "-" + std::to_string(n) + "." + ext);
        if (!exists_at(numbered)) {
            return numbered;
        }
    }
    // With all 999 numbers taken, the current time in nanoseconds serves as the suffix, and this
    // name is returned without another existence check.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return folder / (stem + "-" + std::to_string(since < 0 ? 0 : since) + "." + ext);
}

}  // namespace crvn::transfer_hub
