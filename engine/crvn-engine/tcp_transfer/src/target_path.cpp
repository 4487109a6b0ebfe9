#include <crvn/tcp_transfer/target_path.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "receive_files.h"

namespace crvn::tcp_transfer {
namespace {

bool allowed(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Length of the UTF-8 sequence starting with this byte; invalid bytes count
// as one character each, so every byte sequence maps to some "_" run.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
    }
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

// A name is taken by what exists there and by a receive still writing it
// (or a name differing only in case, the same file on FAT and exFAT): its
// partial file is not the file yet.
bool name_taken(const std::filesystem::path& p) {
    return exists_at(p) || detail::TargetReservation::is_held(p);
}

// The longest name most file systems take, in bytes.
constexpr std::size_t kNameMax = 255;

// The endings of the receiver's side files, compared ignoring ASCII case as
// a case-insensitive file system would.
constexpr std::array<std::string_view, 3> kSideEndings = {".crvn.partial", ".crvn.bitmap",
                                                          ".crvn.resume"};

bool ends_with_ignoring_case(std::string_view text, std::string_view ending) {
    if (text.size() < ending.size()) {
        return false;
    }
    text.remove_prefix(text.size() - ending.size());
    for (std::size_t i = 0; i < ending.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<unsigned char>(c - 'A' + 'a');
        }
        if (c != static_cast<unsigned char>(ending[i])) {
            return false;
        }
    }
    return true;
}

// A received name never takes a side file's name, or clearing the side files
// of another file would remove it: "x.crvn.partial" becomes "x.crvn_partial".
void avoid_side_file_name(std::string& component) {
    for (const auto ending : kSideEndings) {
        if (ends_with_ignoring_case(component, ending)) {
            component[component.size() - ending.size() + 5] = '_';
            return;
        }
    }
}

// Extension split of the naming rule: the text after the last "." unless
// that "." is the first character or there is none.
struct Split {
    std::string stem;
    std::string ext;
    bool has_ext = false;
};

Split split_name(const std::string& last) {
    Split out{last, {}, false};
    const std::size_t dot = last.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        out.stem = last.substr(0, dot);
        out.ext = last.substr(dot + 1);
        out.has_ext = true;
    }
    return out;
}

// A component too long for the file system keeps its extension and as much
// of its stem as fits.
void fit_component(std::string& component) {
    if (component.size() <= kNameMax) {
        return;
    }
    const Split split = split_name(component);
    const std::size_t tail = split.has_ext && split.ext.size() < 32 ? split.ext.size() + 1 : 0;
    component = component.substr(0, kNameMax - tail) + component.substr(component.size() - tail);
}

// "stem-<suffix>.ext" cut at the stem so that it stays a name the file
// system takes.
std::string numbered(const std::string& stem, const std::string& suffix, const std::string& ext) {
    const std::size_t fixed = 1 + suffix.size() + 1 + ext.size();
    const std::size_t room = fixed < kNameMax ? kNameMax - fixed : 0;
    return stem.substr(0, std::max<std::size_t>(room, 1)) + "-" + suffix + "." + ext;
}

}  // namespace

std::error_code create_folders_beneath(const std::filesystem::path& inbox,
                                       const std::filesystem::path& relative) {
    // The inbox itself is no link either.
    int dir = ::open(inbox.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return {errno == ENOTDIR ? ELOOP : errno, std::generic_category()};
    }
    std::error_code failure;
    for (const auto& part : relative) {
        const std::string name = part.native();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            failure = std::make_error_code(std::errc::permission_denied);
            break;
        }
        if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
            failure = {errno, std::generic_category()};
            break;
        }
        // O_NOFOLLOW with O_PATH opens a link itself, which O_DIRECTORY then
        // refuses: a link to a folder is never entered.
        const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            failure = {errno == ENOTDIR ? ELOOP : errno, std::generic_category()};
            break;
        }
        ::close(dir);
        dir = next;
    }
    ::close(dir);
    return failure;
}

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
    std::string safe = safe_relative_name(name);
    // The same components, each a name the file system takes and none a
    // side file's name.
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t slash = safe.find('/', start);
        std::string part = safe.substr(start, slash == std::string::npos ? slash : slash - start);
        fit_component(part);
        avoid_side_file_name(part);
        parts.push_back(std::move(part));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    std::filesystem::path relative;
    for (const auto& part : parts) {
        relative /= part;
    }
    const std::filesystem::path candidate = inbox / relative;
    // Folders only beneath the inbox and never through a link; one that
    // cannot be made is left to the receive, which refuses such a target.
    if (relative.has_parent_path()) {
        (void)create_folders_beneath(inbox, relative.parent_path());
    }
    if (!name_taken(candidate)) {
        return candidate;
    }

    const Split split = split_name(parts.back());
    const std::string stem = split.stem.empty() ? "file" : split.stem;
    const std::string ext = split.has_ext ? split.ext : "bin";
    const std::filesystem::path folder =
        candidate.has_parent_path() ? candidate.parent_path() : inbox;

    for (int n = 1; n <= 999; ++n) {
        auto next = folder / numbered(stem, std::to_string(n), ext);
        if (!name_taken(next)) {
            return next;
        }
    }
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return folder / numbered(stem, std::to_string(since < 0 ? 0 : since), ext);
}

}  // namespace crvn::tcp_transfer
