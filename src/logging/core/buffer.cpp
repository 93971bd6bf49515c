/*
 * Buffer's out-of-line members: integer formatting written straight into the buffer's tail, and
 * the growth path used when the storage runs out.
 */
#include "logging/core/buffer.hpp"

#include <charconv>

namespace gw::logging::core {

void Buffer::appendInt(std::int64_t v) {
  // 24 bytes always hold a 64-bit integer, at most 20 characters with its sign, so to_chars cannot
  // run out of room.
  char* out = tail(24);
  commit(static_cast<std::size_t>(std::to_chars(out, out + 24, v).ptr - out));
}

void Buffer::appendUint(std::uint64_t v) {
  char* out = tail(24);
  commit(static_cast<std::size_t>(std::to_chars(out, out + 24, v).ptr - out));
}

// Capacity doubles until the free space covers extra; from 1024 with 1000 used, asking for 100
// gives 2048. The used bytes are copied over.
void Buffer::grow(std::size_t extra) {
  std::size_t next = capacity_ * 2;
  while (next - size_ < extra) next *= 2;
  std::unique_ptr<char[]> bigger(new char[next]);
  std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = next;
}

}  // namespace gw::logging::core
