// The one source of secrets (libsodium's secure random generator) and the
// lowercase hexadecimal text that tokens, secrets and device ids are written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace mossgrove {

// Initialises libsodium once; when its random source cannot be set up the
// process ends with status 101 after saying so on stderr.
void ensure_sodium();
// Fills `out` with secure random bytes.
void random_bytes(std::span<std::uint8_t> out);
// `byte_count` secure random bytes as lowercase hexadecimal (2 * byte_count digits).
std::string random_hex(std::size_t byte_count);
// Lowercase hexadecimal, two digits per byte.
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

}  // namespace mossgrove
