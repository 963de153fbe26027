// The installation's Ed25519 device identity (device-identity.json) and its
// pre-seeded entry in the gateway's pairing store (devices/paired.json).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

namespace mossgrove {

// What the pre-seeded pairing entry grants: the identity the page connects
// with. The page's own copy is held to these by its tests.
inline constexpr std::string_view kPairingClientId = "openclaw-macos";
inline constexpr std::string_view kPairingClientMode = "ui";
inline constexpr std::string_view kPairingRole = "operator";
inline constexpr std::array<std::string_view, 4> kPairingScopes = {"operator.admin", "operator.read", "operator.write",
                                                                  "operator.approvals"};
// The platform the page's web view reports; the gateway pins a paired device to it.
inline constexpr std::string_view kPairingPlatform = "Linux x86_64";

// An Ed25519 key pair made from a 32-byte seed.
struct SigningKey {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};

  // The key pair of `seed` (RFC 8032).
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);
  // The pure Ed25519 signature of `message`.
  std::array<std::uint8_t, 64> sign(std::string_view message) const;
};

// The identity in memory; device_id and public_key are always derived from signing_key.
struct DeviceIdentity {
  std::string device_id;   // SHA-256 of the public key, 64 lowercase hex characters
  std::string public_key;  // the public key in base64url without padding, 43 characters
  SigningKey signing_key;

  // The identity of `seed`.
  static DeviceIdentity from_seed(std::span<const std::uint8_t, 32> seed);
};

// SHA-256 of the 32-byte public key as 64 lowercase hexadecimal characters.
std::string derive_device_id(std::span<const std::uint8_t, 32> public_key);
// RFC 4648 base64url without padding.
std::string base64url_no_pad(std::span<const std::uint8_t> bytes);
// Loads state_dir/device-identity.json, or makes and stores a new identity when it is
// missing or blank; a file that is not accepted is renamed aside first, never overwritten.
Result<DeviceIdentity> load_or_create();
// Writes this device into state_dir/devices/paired.json as an approved operator device,
// unless it is already there with the platform kPairingPlatform.
Status pre_seed_pairing(const DeviceIdentity& identity);

}  // namespace mossgrove
