#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace gw::logging::core {

// A growable byte buffer that keeps its storage across uses: a line is built in it and cleared
// afterwards, so a thread that logs steadily stops allocating once the buffer fits its lines.
class Buffer {
 public:
  static constexpr std::size_t kInitialCapacity = 1024;

  Buffer() : data_(new char[kInitialCapacity]), capacity_(kInitialCapacity) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void clear() noexcept { size_ = 0; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  const char* data() const noexcept { return data_.get(); }
  std::string_view view() const noexcept { return {data_.get(), size_}; }
  std::span<const char> bytes() const noexcept { return {data_.get(), size_}; }

  void append(std::string_view s) {
    if (s.empty()) return;  // an empty view may have no data pointer at all
    reserve(s.size());
    std::memcpy(data_.get() + size_, s.data(), s.size());
    size_ += s.size();
  }
  void push_back(char c) {
    reserve(1);
    data_[size_++] = c;
  }
  void append(std::size_t count, char c) {
    reserve(count);
    std::memset(data_.get() + size_, c, count);
    size_ += count;
  }
  // Room for `extra` more bytes; returns where they go. commit() then counts what was written.
  char* tail(std::size_t extra) {
    reserve(extra);
    return data_.get() + size_;
  }
  void commit(std::size_t written) noexcept { size_ += written; }
  // Drops everything from `from` on.
  void truncate(std::size_t from) noexcept {
    if (from < size_) size_ = from;
  }
  char* at(std::size_t pos) noexcept { return data_.get() + pos; }

  void appendInt(std::int64_t v);
  void appendUint(std::uint64_t v);

 private:
  void reserve(std::size_t extra) {
    if (capacity_ - size_ < extra) grow(extra);
  }
  void grow(std::size_t extra);

  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

}  // namespace gw::logging::core
