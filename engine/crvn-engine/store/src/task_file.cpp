// The JSON form of tasks.json.

#include <crvn/store/task_store.h>

#include <array>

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
    for (const Json& f : r.array(3)) {
        t.files.push_back(read_file_snapshot(f));
    }
    t.failure = r.text_or_null(4);
    t.updated_at = r.u64(5);
    return t;
}

Ordered to_json(const task::TaskSnapshot& t) {
    Ordered files = Ordered::array();
    for (const task::FileTaskSnapshot& f : t.files) {
        Ordered o = Ordered::object();
        o["file_id"] = f.file_id;
        o["name"] = f.name;
        o["size"] = f.size;
        o["chunk_size"] = f.chunk_size;
        o["chunk_count"] = f.chunk_count;
        o["bitmap"] = f.bitmap;
        o["bytes_done"] = f.bytes_done;
        o["file_state"] = f.file_state;
        files.push_back(std::move(o));
    }
    Ordered o = Ordered::object();
    o["id"] = t.id;
    o["peer_id"] = t.peer_id;
    o["state"] = t.state;
    o["files"] = std::move(files);
    o["failure"] = t.failure ? Ordered(*t.failure) : Ordered(nullptr);
    o["updated_at"] = t.updated_at;
    return o;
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

std::string task_file_to_pretty(const TaskFile& file) {
    Ordered tasks = Ordered::array();
    for (const task::TaskSnapshot& t : file.tasks) {
        tasks.push_back(to_json(t));
    }
    Ordered doc = Ordered::object();
    doc["version"] = file.version;
    doc["tasks"] = std::move(tasks);
    return store::json_io::pretty(doc);
}

}  // namespace crvn::task_store
