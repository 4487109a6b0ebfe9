#pragma once
// The relay connection once it pipes to the other device. When the other
// device's reachability byte was still outstanding as negotiation ended, the
// first reads drop it, so the caller's protocol starts at the first data byte.

#include <crvn/session/stream.h>

#include <cstddef>
#include <memory>

namespace crvn::relay_client {

class PipeStream final : public session::Stream {
  public:
    PipeStream(std::unique_ptr<session::Stream> inner, std::size_t skip_bytes)
        : inner_(std::move(inner)), skip_(skip_bytes) {}

    asio::awaitable<session::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
    asio::awaitable<session::IoResult<std::size_t>> write_some(
        std::span<const std::uint8_t> buf) override {
        return inner_->write_some(buf);
    }
    asio::awaitable<session::IoResult<std::size_t>> write_vectored(
        std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) override {
        return inner_->write_vectored(first, second);
    }
    void close() override { inner_->close(); }
    void reset_on_close() override { inner_->reset_on_close(); }
    void end_in_order() override { inner_->end_in_order(); }
    std::string remote_endpoint() const override { return inner_->remote_endpoint(); }

  private:
    std::unique_ptr<session::Stream> inner_;
    std::size_t skip_;
};

}  // namespace crvn::relay_client
