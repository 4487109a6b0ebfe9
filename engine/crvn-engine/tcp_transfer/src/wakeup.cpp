#include "wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace crvn::tcp_transfer::detail {

std::expected<std::unique_ptr<Wakeup>, std::error_code> Wakeup::create(
    const asio::any_io_executor& executor) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return std::unique_ptr<Wakeup>(new Wakeup(asio::posix::stream_descriptor(executor, fd)));
}

Wakeup::Wakeup(asio::posix::stream_descriptor fd)
    : fd_(fd.native_handle()), descriptor_(std::move(fd)) {}

void Wakeup::wake_locked() noexcept {
    if (!parked_) {
        return;
    }
    parked_ = false;
    const std::uint64_t one = 1;
    // Cannot block (the counter is far from its limit) and cannot fail on a
    // valid eventfd; a lost write would only delay the waiter until the next.
    [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

void Wakeup::wake() noexcept {
    std::lock_guard lock(mutex_);
    wake_locked();
}

asio::awaitable<bool> Wakeup::read_once() {
    std::error_code ec;
    auto op = descriptor_.async_read_some(asio::buffer(&counter_, sizeof counter_),
                                          asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    co_return !ec;
}

}  // namespace crvn::tcp_transfer::detail
