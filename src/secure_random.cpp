// libsodium set-up, secure random bytes and their hexadecimal text.
#include "secure_random.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sodium.h>

namespace mossgrove {

void ensure_sodium() {
  if (sodium_init() < 0) {
    std::fputs("Error: the secure random source could not be initialised\n", stderr);
    std::fflush(stderr);
    std::exit(101);
  }
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  // An empty span may have no storage, and libsodium takes no null pointer.
  if (out.empty()) return;
  randombytes_buf(out.data(), out.size());
}

std::string random_hex(std::size_t byte_count) {
  std::vector<std::uint8_t> bytes(byte_count);
  random_bytes(bytes);
  std::string hex = bytes_to_hex(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return hex;
}

std::string bytes_to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

}  // namespace mossgrove
