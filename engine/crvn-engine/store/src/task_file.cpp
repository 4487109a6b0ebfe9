// The JSON form of tasks.json.

#include <crvn/store/store_file.h>
#include <crvn/store/task_store.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "json_io.h"

namespace crvn::task_store {
namespace {

using store::json_io::Json;
using store::json_io::Ordered;

constexpr std::array<std::string_view, 8> kFileFields = {
    "file_id", "name", "size", "chunk_size", "chunk_count", "bitmap", "bytes_done", "file_state",
};
constexpr std::array<std::string_view, 6> kTaskFields = {
    "id", "peer_id", "state", "files", "failure", "updated_at",
};
constexpr std::array<std::string_view, 2> kDocumentFields = {"version", "tasks"};

task::FileTaskSnapshot read_file_snapshot(const Json& value) {
    const store::json_io::Record r(value, "FileTaskSnapshot", kFileFields);
    return task::FileTaskSnapshot{
        .file_id = r.text(0),
        .name = r.text(1),
        .size = r.u64(2),
        .chunk_size = r.u64(3),
        .chunk_count = r.u32(4),
        .bitmap = r.text(5),
        .bytes_done = r.u64(6),
        .file_state = r.text(7),
    };
}

task::TaskSnapshot read_task(const Json& value) {
    const store::json_io::Record r(value, "TaskSnapshot", kTaskFields);
    task::TaskSnapshot t;
    t.id = r.u64(0);
    t.peer_id = r.text(1);
    t.state = r.text(2);
    std::vector<task::FileTaskSnapshot> files;
    for (const Json& f : r.array(3)) {
        files.push_back(read_file_snapshot(f));
    }
    t.files = std::move(files);
    t.failure = r.text_or_null(4);
    t.updated_at = r.u64(5);
    return t;
}

// The text gathered into blocks of kBlock bytes, each handed to the sink
// when full: a write per block, and never the whole document in memory.
class Out {
  public:
    static constexpr std::size_t kBlock = 64 * 1024;

    explicit Out(const store_file::PieceSink& sink) : sink_(sink) { block_.reserve(kBlock + 256); }

    Out& operator+=(char c) {
        block_ += c;
        return *this;
    }
    Out& operator+=(std::string_view text) {
        block_ += text;
        return *this;
    }
    void append(std::size_t count, char c) { block_.append(count, c); }

    // After each record; false once the sink refused a block.
    bool spill() {
        if (block_.size() >= kBlock) {
            hand_over();
        }
        return ok_;
    }
    void finish() { hand_over(); }

  private:
    void hand_over() {
        if (ok_ && !block_.empty()) {
            ok_ = sink_(block_);
        }
        block_.clear();
    }

    const store_file::PieceSink& sink_;
    std::string block_;
    bool ok_ = true;
};

// A number or text as the tree would dump it (a text with anything but
// plain printable ASCII is escaped by the JSON library itself).
void put_value(Out& out, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out += std::string_view(digits, static_cast<std::size_t>(end - digits));
}

void put_value(Out& out, const std::string& value) {
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
    });
    if (!plain) {
        out += store::json_io::compact(Ordered(value));
        return;
    }
    out += '"';
    out += value;
    out += '"';
}

// `"key": ` at the given depth of two-space indentation, after the
// separator that ends the previous member (none before the first).
void put_key(Out& out, std::size_t depth, std::string_view key, bool first) {
    out += first ? "\n" : ",\n";
    out.append(depth * 2, ' ');
    out += '"';
    out += key;
    out += "\": ";
}

void put_file(Out& out, const task::FileTaskSnapshot& f, std::size_t depth) {
    out += '{';
    put_key(out, depth + 1, "file_id", true);
    put_value(out, f.file_id);
    put_key(out, depth + 1, "name", false);
    put_value(out, f.name);
    put_key(out, depth + 1, "size", false);
    put_value(out, f.size);
    put_key(out, depth + 1, "chunk_size", false);
    put_value(out, f.chunk_size);
    put_key(out, depth + 1, "chunk_count", false);
    put_value(out, f.chunk_count);
    put_key(out, depth + 1, "bitmap", false);
    put_value(out, f.bitmap);
    put_key(out, depth + 1, "bytes_done", false);
    put_value(out, f.bytes_done);
    put_key(out, depth + 1, "file_state", false);
    put_value(out, f.file_state);
    out += '\n';
    out.append(depth * 2, ' ');
    out += '}';
}

// False once the sink refused a block (the rest is not worth making).
bool put_task(Out& out, const task::TaskSnapshot& t, std::size_t depth) {
    out += '{';
    put_key(out, depth + 1, "id", true);
    put_value(out, t.id);
    put_key(out, depth + 1, "peer_id", false);
    put_value(out, t.peer_id);
    put_key(out, depth + 1, "state", false);
    put_value(out, t.state);
    put_key(out, depth + 1, "files", false);
    if (t.files.empty()) {
        out += "[]";
    } else {
        out += '[';
        for (std::size_t i = 0; i < t.files.size(); ++i) {
            out += i == 0 ? "\n" : ",\n";
            out.append((depth + 2) * 2, ' ');
            put_file(out, t.files[i], depth + 2);
            if (!out.spill()) {
                return false;
            }
        }
        out += '\n';
        out.append((depth + 1) * 2, ' ');
        out += ']';
    }
    put_key(out, depth + 1, "failure", false);
    if (t.failure) {
        put_value(out, *t.failure);
    } else {
        out += "null";
    }
    put_key(out, depth + 1, "updated_at", false);
    put_value(out, t.updated_at);
    out += '\n';
    out.append(depth * 2, ' ');
    out += '}';
    return out.spill();
}

}  // namespace

std::expected<TaskFile, std::string> parse_task_file(std::string_view bytes) {
    auto json = store::json_io::parse(bytes);
    if (!json) {
        return std::unexpected(json.error());
    }
    try {
        const store::json_io::Record r(*json, "TaskFile", kDocumentFields);
        TaskFile file;
        file.version = r.u32(0);
        for (const Json& t : r.array(1)) {
            file.tasks.push_back(read_task(t));
        }
        return file;
    } catch (const store::json_io::FormatError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Written straight from the records in the pretty form of the store
// documents, byte for byte what a JSON tree of them would dump: a batch of a
// hundred thousand files would need a tree several times the text's size.
void write_task_file(const TaskFile& file, const store_file::PieceSink& sink) {
    Out out(sink);
    out += '{';
    put_key(out, 1, "version", true);
    put_value(out, file.version);
    put_key(out, 1, "tasks", false);
    if (file.tasks.empty()) {
        out += "[]";
    } else {
        out += '[';
        for (std::size_t i = 0; i < file.tasks.size(); ++i) {
            out += i == 0 ? "\n" : ",\n";
            out.append(4, ' ');
            if (!put_task(out, file.tasks[i], 2)) {
                return;
            }
        }
        out += "\n  ]";
    }
    out += "\n}";
    out.finish();
}

std::string task_file_to_pretty(const TaskFile& file) {
    std::string text;
    write_task_file(file, [&text](std::string_view piece) {
        text += piece;
        return true;
    });
    return text;
}

}  // namespace crvn::task_store
