// Making, loading and storing the device identity, and writing its pairing
// entry.
#include "device_identity.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sys/stat.h>

#include "file_io.h"
#include "json_io.h"
#include "log_facade.h"
#include "paths.h"
#include "secure_random.h"
#include "time_util.h"
#include "utf8.h"

namespace mossgrove {
namespace fs = std::filesystem;

namespace {

spdlog::logger& log() { return logging::logger("mossgrove_lib::device_identity"); }

// The five keys that create writes into device-identity.json, as parse_stored reads them back.
struct StoredIdentity {
  std::uint32_t version = 0;
  std::string device_id;
  std::string private_key_hex;
  std::string public_key_hex;
  std::uint64_t created_at_ms = 0;
};

// Each field callback stores one key into `s`. If read_text reports an error, that error is
// returned and the partly filled record is dropped. The bound 0xFFFFFFFF on "version" keeps the
// cast to 32 bits lossless.
Result<StoredIdentity> parse_stored(std::string_view text) {
  StoredIdentity s;
  auto st = json_io::read_text(text, [&](const json_io::In& in) {
    const json_io::Field fields[] = {
        {"version", true, [&](const json_io::In& v) { s.version = static_cast<std::uint32_t>(v.unsigned_int(0xFFFFFFFFu, "u32")); }},
        {"deviceId", true, [&](const json_io::In& v) { s.device_id = v.string(); }},
        {"privateKeyHex", true, [&](const json_io::In& v) { s.private_key_hex = v.string(); }},
        {"publicKeyHex", true, [&](const json_io::In& v) { s.public_key_hex = v.string(); }},
        {"createdAtMs", true,
         [&](const json_io::In& v) { s.created_at_ms = v.unsigned_int(UINT64_MAX, "u64"); }},
    };
    in.record("StoredIdentity", fields);
  });
  if (!st) return fail(st.error());
  return s;
}

// Gives the value of one hexadecimal digit in either case, e.g. 'B' gives 11. Any other character
// gives -1, which decode_seed uses as its test.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Why a stored seed is refused; the texts never show the seed itself.
Result<std::array<std::uint8_t, 32>> decode_seed(const std::string& hex) {
  // The checks run in this order, so the message names the first problem found. A 63-character
  // text is reported as odd even if it also holds a 'z'.
  if (hex.size() % 2 != 0) return fail("privateKeyHex has an odd number of characters");
  for (char c : hex)
    if (hex_value(c) < 0) return fail("privateKeyHex holds a character that is not a hexadecimal digit");
  if (hex.size() != 64) return fail("privateKeyHex does not decode to 32 bytes");
  std::array<std::uint8_t, 32> seed{};
  // Each byte comes from two digits, the high one first: "a3" gives 10*16+3 = 163.
  for (size_t i = 0; i < 32; ++i)
    seed[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  return seed;
}

// Reads and checks the stored identity; the error is the reason the file is refused.
Result<DeviceIdentity> accept(const std::string& text) {
  // The UTF-8 check runs before parsing, so a binary file is refused with a reason of its own.
  if (!is_valid_utf8(text)) return fail("the file is not valid UTF-8");
  auto stored = parse_stored(text);
  if (!stored) return fail(stored.error());
  // Only version 1, the one create writes, is accepted. The key, device id and public key are
  // derived anew from the seed, so the stored deviceId and publicKeyHex are read but never
  // compared with it.
  if (stored->version != 1) return fail("unsupported version " + std::to_string(stored->version));
  auto seed = decode_seed(stored->private_key_hex);
  if (!seed) return fail(seed.error());
  auto identity = DeviceIdentity::from_seed(*seed);
  // The seed is wiped once from_seed has copied it into the signing key.
  sodium_memzero(seed->data(), seed->size());
  return identity;
}

// The pairing store in `path`: an empty one when the file is missing or blank;
// the error says why a file there cannot be used.
Result<nlohmann::json> read_store(const fs::path& path) {
  std::string text;
  const int read_err = file_io::read_whole_file(path, text);
  // A missing file, or one holding only whitespace, counts as an empty store. This matches how
  // load_or_create treats a blank identity file.
  if (read_err == ENOENT || (read_err == 0 && file_io::is_blank(text))) return nlohmann::json::object();
  if (read_err != 0) return fail("failed to read " + path.string() + ": " + os_error_text(read_err));
  if (!is_valid_utf8(text)) return fail("failed to read " + path.string() + ": not valid UTF-8");
  auto parsed = json_io::parse_text(text);
  if (!parsed) return fail("failed to parse " + path.string() + ": " + parsed.error());
  // Valid JSON that is not an object, such as an array, is refused, because entries are found and
  // stored by device id.
  if (!parsed->is_object())
    return fail("failed to read " + path.string() + ": expected a JSON object, found " +
                std::string(parsed->type_name()));
  return std::move(parsed).value();
}

// Makes a fresh random seed, derives the identity from it and saves the stored record. If the save
// fails, the error is returned and the new identity is dropped.
Result<DeviceIdentity> create(const fs::path& path) {
  std::array<std::uint8_t, 32> seed{};
  random_bytes(seed);
  DeviceIdentity identity = DeviceIdentity::from_seed(seed);

  // ordered_json keeps the keys in the order they are set here.
  nlohmann::ordered_json stored = nlohmann::ordered_json::object();
  stored["version"] = 1;
  stored["deviceId"] = identity.device_id;
  stored["privateKeyHex"] = bytes_to_hex(seed);
  stored["publicKeyHex"] = bytes_to_hex(identity.signing_key.public_key);
  stored["createdAtMs"] = now_unix_millis();
  sodium_memzero(seed.data(), seed.size());

  auto text = json_io::to_pretty(stored);
  if (!text) return fail("failed to serialize identity: " + text.error());
  // Replaced, never written in place: a crash mid-write must not leave a torn identity.
  Status saved = file_io::save_private_file(
      path, *text, file_io::SaveTexts::alike("failed to create dir: ", "failed to write identity: "));
  // The serialized text holds the seed in hex, so it is wiped whether or not the save succeeded.
  sodium_memzero(text->data(), text->size());
  if (!saved) return fail(saved.error());

  log().info("generated new device identity (deviceId={})", logging::short_id(identity.device_id));
  return identity;
}

}  // namespace

// Only the seed and the public key are kept. The 64-byte secret key that libsodium derives is
// wiped at once.
SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  SigningKey key;
  std::copy(seed.begin(), seed.end(), key.seed.begin());
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key.public_key.data(), sk, key.seed.data());
  sodium_memzero(sk, sizeof sk);
  return key;
}

// The secret key is derived again from the seed on each call and wiped after signing. The detached
// signature is 64 bytes and does not include the message.
std::array<std::uint8_t, 64> SigningKey::sign(std::string_view message) const {
  ensure_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

DeviceIdentity DeviceIdentity::from_seed(std::span<const std::uint8_t, 32> seed) {
  DeviceIdentity identity;
  identity.signing_key = SigningKey::from_seed(seed);
  identity.device_id = derive_device_id(identity.signing_key.public_key);
  identity.public_key = base64url_no_pad(identity.signing_key.public_key);
  return identity;
}

// The 32-byte digest becomes 64 hex characters through bytes_to_hex.
std::string derive_device_id(std::span<const std::uint8_t, 32> public_key) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), public_key.data(), public_key.size());
  return bytes_to_hex(digest);
}

std::string base64url_no_pad(std::span<const std::uint8_t> bytes) {
  // `cap` counts the terminating NUL that libsodium writes. The resize cuts the string to the
  // characters actually written, so 32 bytes give 43 characters.
  const size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

Result<DeviceIdentity> load_or_create() {
  auto dir = state_dir();
  if (!dir) return fail(dir.error());
  const fs::path path = *dir / "device-identity.json";

  // The folder is made private before the read, so a later create can save into it.
  if (int err = file_io::create_private_dir(*dir); err != 0) return fail("failed to create dir: " + os_error_text(err));

  std::string text;
  const int read_err = file_io::read_whole_file(path, text);
  // Any read error other than ENOENT falls through to the set-aside path. Examples are
  // kNotRegularFile for a folder or ELOOP for a link.
  if (read_err == ENOENT) return create(path);

  if (read_err == 0 && file_io::is_blank(text)) return create(path);

  std::string reason;
  if (read_err != 0) {
    reason = "cannot be read: " + os_error_text(read_err);
  } else {
    auto identity = accept(text);
    // The text held the seed in hex, so it is wiped whether or not it was accepted.
    sodium_memzero(text.data(), text.size());
    if (identity) {
      log().info("loaded device identity (deviceId={})", logging::short_id(identity->device_id));
      return identity;
    }
    reason = identity.error();
  }

  // Keep the refused file (and any seed in it) under a new name, then start afresh.
  fs::path aside;
  // If the rename fails, no new identity is made: the refused file stays where it is and the error
  // is returned.
  if (int err = file_io::set_aside(path, aside); err != 0)
    return fail("device identity " + path.string() + " is not usable (" + reason +
                ") and could not be moved aside: " + os_error_text(err));
  log().warn("device identity {} is not usable ({}); moved it to {} and creating a new identity", path.string(),
             reason, aside.string());
  return create(path);
}

// Checks the devices folder, reads or sets aside the store, then adds or replaces this device's
// entry and saves the whole store.
Status pre_seed_pairing(const DeviceIdentity& identity) {
  auto dir_r = state_dir();
  if (!dir_r) return fail(dir_r.error());
  const fs::path dir = *dir_r / "devices";
  const fs::path path = dir / "paired.json";

  // The state folder is made first so that it gets mode 0700 too. Otherwise create_private_dir
  // would create it as a parent of "devices" with the default mode.
  int err = file_io::create_private_dir(*dir_r);
  if (err == 0) err = file_io::create_private_dir(dir);
  if (err != 0) return fail("failed to create devices dir: " + os_error_text(err));
  // The store goes into a folder of ours only, never where a link leads.
  struct stat st{};
  // lstat does not follow a link, so a link at "devices" fails the S_ISDIR test.
  if (::lstat(dir.c_str(), &st) != 0) return fail("failed to create devices dir: " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("devices folder " + quoted_path(dir) + " is a symbolic link");
  if (st.st_uid != ::geteuid()) return fail("devices folder " + quoted_path(dir) + " belongs to another user");

  nlohmann::json store = nlohmann::json::object();
  // A read failure here always means a file exists but cannot be used. A missing file has already
  // given an empty store.
  if (auto read = read_store(path); read) {
    store = std::move(read).value();
  } else {
    // Kept whole under a name of its own; a fresh store lets this launch connect.
    fs::path aside;
    if (int moved = file_io::set_aside(path, aside); moved != 0)
      return fail(read.error() + "; it could not be moved aside: " + os_error_text(moved));
    log().warn("{}; moved it to {} and starting a new pairing store", read.error(), quoted_path(aside));
  }

  // An object entry whose platform equals kPairingPlatform is left as it is, tokens included. Any
  // other entry under this id (not an object, no platform, another platform) is erased and written
  // anew below.
  if (auto it = store.find(identity.device_id); it != store.end()) {
    const auto& entry = *it;
    if (entry.is_object()) {
      auto platform = entry.find("platform");
      if (platform != entry.end() && platform->is_string() && platform->get<std::string>() == kPairingPlatform) {
        log().info("device already paired (deviceId={})", logging::short_id(identity.device_id));
        return {};
      }
    }
    log().info("device paired with wrong platform, updating");
    store.erase(it);
  }

  // One timestamp serves both approvedAtMs and createdAtMs. One scopes array fills both
  // approvedScopes and scopes.
  const std::uint64_t now = now_unix_millis();
  nlohmann::json scopes = nlohmann::json::array();
  for (std::string_view scope : kPairingScopes) scopes.push_back(std::string(scope));
  nlohmann::json entry = nlohmann::json::object();
  entry["approvedAtMs"] = now;
  entry["approvedScopes"] = scopes;
  entry["clientId"] = std::string(kPairingClientId);
  entry["clientMode"] = std::string(kPairingClientMode);
  entry["createdAtMs"] = now;
  entry["deviceId"] = identity.device_id;
  entry["displayName"] = "Mossgrove";
  entry["platform"] = std::string(kPairingPlatform);
  entry["publicKey"] = identity.public_key;
  entry["role"] = std::string(kPairingRole);
  entry["roles"] = nlohmann::json::array({std::string(kPairingRole)});
  entry["scopes"] = scopes;
  entry["tokens"] = nlohmann::json::object();
  // The entries of other devices in `store` are written back as they were read.
  store[identity.device_id] = std::move(entry);

  auto out = json_io::to_pretty(store);
  if (!out) return fail("failed to serialize paired.json: " + out.error());
  // Replaced, never written in place, and readable by the owner only, as the
  // gateway keeps it: it holds the other devices' pairings and their tokens.
  if (Status saved = file_io::save_private_file(
          path, *out, file_io::SaveTexts::alike("failed to create devices dir: ", "failed to write paired.json: "));
      !saved)
    return saved;

  log().info("pre-seeded device pairing (deviceId={})", logging::short_id(identity.device_id));
  return {};
}

}  // namespace mossgrove
