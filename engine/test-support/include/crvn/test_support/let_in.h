#pragma once
// Whether a receiver has let its sender in, read from the log: its side of
// the session handshake completed.

#include <crvn/common/log.h>

namespace crvn::test_support {

inline bool let_in_by_receiver(const log::ScopedTestSink& sink) {
    for (const auto& record : sink.records()) {
        if (record.message == "encrypted channel established; full-frame encryption enabled" &&
            record.field("role") == "responder") {
            return true;
        }
    }
    return false;
}

}  // namespace crvn::test_support
