#pragma once

// Containers for secret bytes. Both wipe with sodium_memzero, which the optimiser may
// not drop, and neither has stream output, so a secret cannot be printed by accident.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace orvalin::platform::crypto {

void wipe(void* data, std::size_t size) noexcept;
inline void wipe(std::span<std::uint8_t> bytes) noexcept {
  wipe(bytes.data(), bytes.size());
}

// Constant-time equality of two byte strings; lengths are public, so unequal lengths
// return false at once.
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// Allocator whose storage is wiped before it is freed, so growth of a vector leaks nothing.
template <class T>
struct SecureAllocator {
  using value_type = T;
  SecureAllocator() noexcept = default;
  template <class U>
  SecureAllocator(const SecureAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const SecureAllocator<U>&) const noexcept {
    return true;
  }
};

// Variable-length secret bytes.
using SecretBytes = std::vector<std::uint8_t, SecureAllocator<std::uint8_t>>;

inline SecretBytes to_secret(std::span<const std::uint8_t> bytes) {
  return SecretBytes(bytes.begin(), bytes.end());
}

// A part of buffer (a view into it, as an in-place decryption leaves its plaintext) moved
// to the buffer's start, and the buffer cut to it: shrinking moves nothing else.
inline void keep_only(SecretBytes& buffer, std::span<const std::uint8_t> part) noexcept {
  const std::size_t size = part.size();
  if (size != 0) std::memmove(buffer.data(), part.data(), size);
  buffer.resize(size);
}

// A fixed-size secret: move-only, wiped when destroyed or moved from.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) noexcept {
    for (std::size_t i = 0; i < N; ++i)
      bytes_[i] = bytes[i];
  }
  ~SecretArray() { wipe(bytes_.data(), N); }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_.data(), N); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      wipe(other.bytes_.data(), N);
    }
    return *this;
  }

  // An explicit copy, for the places that must hand out a second owner.
  SecretArray clone() const noexcept {
    return SecretArray(std::span<const std::uint8_t, N>(bytes_));
  }

  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
  bool operator==(const SecretArray& other) const noexcept {
    return ct_equal(bytes_, other.bytes_);
  }
  // Against bytes held elsewhere, such as a known answer; also in constant time.
  bool operator==(std::span<const std::uint8_t, N> other) const noexcept {
    return ct_equal(bytes_, other);
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace orvalin::platform::crypto
