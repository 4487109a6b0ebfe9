/*
 * Makes copies of a task's state for display or comparison, with binary fields written as hex and
 * states as names. The file list is cut into blocks of kBlock entries held by shared pointers, so
 * a new snapshot can take over the unchanged blocks of the previous one and rebuild only those
 * with changed files. from_task passes the previous list and the changed indexes on to
 * FileList::of, which decides block by block.
 */
#include <crvn/session/task_snapshot.h>

#include <algorithm>
#include <iterator>

namespace crvn::task {
namespace {

// Two lowercase digits per byte, high half first: 0x3a becomes "3a".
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

FileList::FileList(std::vector<FileTaskSnapshot> files) : size_(files.size()) {
    // An empty list keeps blocks_ null, the same form that of() returns for no files.
    if (files.empty()) {
        return;
    }
    auto blocks = std::make_shared<Blocks>();
    // Rounds up so a partial last block is counted: if kBlock were 4, 10 files would need (10 + 3)
    // / 4 = 3 blocks.
    blocks->reserve((files.size() + kBlock - 1) / kBlock);
    for (std::size_t from = 0; from < files.size(); from += kBlock) {
        const std::size_t to = std::min(files.size(), from + kBlock);
        blocks->push_back(std::make_shared<const Block>(
            std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(from)),
            std::make_move_iterator(files.begin() + static_cast<std::ptrdiff_t>(to))));
    }
    blocks_ = std::move(blocks);
}

FileList::FileList(std::initializer_list<FileTaskSnapshot> files)
    : FileList(std::vector<FileTaskSnapshot>(files)) {}

// The caller must list in changed every index whose file differs from the previous list; a block
// without a listed index is taken over with its old contents.
FileList FileList::of(std::span<const FileTask> files, const FileList& previous,
                      std::span<const std::size_t> changed) {
    FileList list;
    list.size_ = files.size();
    if (files.empty()) {
        return list;
    }
    const std::size_t count = (files.size() + kBlock - 1) / kBlock;
    // Blocks line up only when both lists have the same number of files; otherwise every block
    // starts out stale and is rebuilt.
    const bool reuse = previous.size_ == files.size() && previous.blocks_ != nullptr;
    std::vector<bool> stale(count, !reuse);
    for (const std::size_t i : changed) {
        // Indexes past the end are ignored, which keeps the access to stale in range.
        if (i < files.size()) {
            stale[i / kBlock] = true;
        }
    }
    auto blocks = std::make_shared<Blocks>();
    blocks->reserve(count);
    for (std::size_t b = 0; b < count; ++b) {
        if (!stale[b]) {
            // Copies just the pointer, so both lists then share this block.
            blocks->push_back((*previous.blocks_)[b]);
            continue;
        }
        const std::size_t from = b * kBlock;
        const std::size_t to = std::min(files.size(), from + kBlock);
        auto block = std::make_shared<Block>();
        block->reserve(to - from);
        for (std::size_t i = from; i < to; ++i) {
            block->push_back(FileTaskSnapshot::from_file(files[i]));
        }
        blocks->push_back(std::move(block));
    }
    list.blocks_ = std::move(blocks);
    return list;
}

bool FileList::operator==(const FileList& other) const {
    // Shared storage, or null on both sides, settles the contents without walking the files.
    if (blocks_ == other.blocks_) {
        return size_ == other.size_;
    }
    // The sizes must be compared first, because std::equal is given no end for the other list.
    return size_ == other.size_ && std::equal(begin(), end(), other.begin());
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
    // With no previous list to draw on, every block is built anew.
    return from_task(task, std::move(peer_id), clock, FileList{}, {});
}

TaskSnapshot TaskSnapshot::from_task(const TransferTask& task, std::string peer_id,
                                     const platform::Clock& clock, const FileList& previous,
                                     std::span<const std::size_t> changed) {
    return TaskSnapshot{
        .id = task.id,
        .peer_id = std::move(peer_id),
        .state = std::string(task.state.name()),
        .files = FileList::of(task.files, previous, changed),
        .failure = task.failure,
        .updated_at = clock.now_unix_seconds(),
    };
}

}  // namespace crvn::task
