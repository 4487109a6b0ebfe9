#include <crvn/session/task_snapshot.h>

namespace crvn::task {
namespace {

std::string hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0f]);
    }
    return out;
}

}  // namespace

FileList::FileList(std::vector<FileTaskSnapshot> files) {
    if (!files.empty()) {
        files_ = std::make_shared<const std::vector<FileTaskSnapshot>>(std::move(files));
    }
}

FileList::FileList(std::initializer_list<FileTaskSnapshot> files)
    : FileList(std::vector<FileTaskSnapshot>(files)) {}

const std::vector<FileTaskSnapshot>& FileList::items() const {
    static const std::vector<FileTaskSnapshot> kNone;
    return files_ ? *files_ : kNone;
}

bool FileList::operator==(const FileList& other) const {
    return files_ == other.files_ || items() == other.items();
}

FileTaskSnapshot FileTaskSnapshot::from_file(const FileTask& file) {
    return FileTaskSnapshot{
        .file_id = hex(file.file_id.data(), file.file_id.size()),
        .name = file.name,
        .size = file.size,
        .chunk_size = file.chunk_size,
        .chunk_count = file.chunk_count,
        .bitmap = hex(file.bitmap.data(), file.bitmap.size()),
        .bytes_done = file.bytes_done,
        .file_state = std::string(file.state.name()),
    };
}

TaskSnapshot TaskSnapshot::from_task(const TransferTask& task, std::string peer_id,
                                     const platform::Clock& clock) {
    TaskSnapshot snapshot{
        .id = task.id,
        .peer_id = std::move(peer_id),
        .state = std::string(task.state.name()),
        .files = {},
        .failure = task.failure,
        .updated_at = clock.now_unix_seconds(),
    };
    std::vector<FileTaskSnapshot> files;
    files.reserve(task.files.size());
    for (const FileTask& file : task.files) {
        files.push_back(FileTaskSnapshot::from_file(file));
    }
    snapshot.files = std::move(files);
    return snapshot;
}

}  // namespace crvn::task
