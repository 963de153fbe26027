/*
 * Tests the device identity and the pairing store. A 32-byte seed yields the signing key, a hex
 * device id and a URL-safe unpadded base64 public key. load_or_create reads the seed from
 * device-identity.json or makes and stores a new one, first renaming any refused file to a
 * rejected copy. pre_seed_pairing writes this device's entry into devices/paired.json: it keeps
 * other devices, replaces a wrong-platform entry and sets an unusable store aside. The tests check
 * exact bytes, mode 0600, log records, links that are not followed, and failed writes that leave
 * earlier files unchanged.
 */
#include "device_identity.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "log_facade.h"
#include "file_io.h"
#include "paths.h"
#include "secure_random.h"
#include "support/file_size_limit.h"
#include "support/files.h"
#include "support/record_sink.h"
#include "support/temp_home.h"
#include "time_util.h"

namespace mossgrove {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::read_all;
using testing::write_all;
using testing::mode_of;
using testing::ScopedRecords;


// Reads 64 hex characters as 32 bytes, two characters per byte.
std::array<std::uint8_t, 32> seed_of(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kDeviceId1 = "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";
constexpr const char* kPublicB64_1 = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

// deviceId and publicKeyHex hold values that do not match the seed. The accepted-file cases still
// expect kDeviceId1, which shows the identity comes from the seed alone and these fields are not
// compared.
std::string stored_text(const std::string& seed_hex, const std::string& extra = "") {
  return "{\n  \"version\": 1,\n  \"deviceId\": \"x\",\n  \"privateKeyHex\": \"" + seed_hex +
         "\",\n  \"publicKeyHex\": \"y\",\n  \"createdAtMs\": 5" + extra + "\n}";
}

// `run` on a thread of its own; a run stuck opening the FIFO `fifo` fails the
// test (and is let go) instead of hanging it.
template <class F>
auto within_5s(const fs::path& fifo, F run) {
  auto done = std::async(std::launch::async, run);
  // If the run has not finished within 5 seconds, a non-blocking open for writing releases a
  // reader blocked opening the FIFO. The close then gives it end of file, so get below can return.
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "waited on " << fifo;
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  }
  return done.get();
}

// Each known seed fixes the public key, the signature over a given message, the hex device id and
// the base64 public key.
TEST(Ed25519, Rfc8032KnownAnswers) {
  const auto id = DeviceIdentity::from_seed(seed_of(kSeed1));
  EXPECT_EQ(bytes_to_hex(id.signing_key.public_key), kPublic1);
  EXPECT_EQ(bytes_to_hex(id.signing_key.sign("")),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(id.device_id, kDeviceId1);
  EXPECT_EQ(id.public_key, kPublicB64_1);

  const auto id2 = DeviceIdentity::from_seed(seed_of("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  EXPECT_EQ(bytes_to_hex(id2.signing_key.public_key), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  EXPECT_EQ(bytes_to_hex(id2.signing_key.sign("\x72")),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_EQ(id2.device_id, "39f713d0a644253f04529421b9f51b9b08979d08295959c4f3990ee617f5139f");
  EXPECT_EQ(id2.public_key, "PUAXw-hDiVqStwqnTRt-vJyYLM8uxJaMwM1V8Sr0Zgw");
}

// The bytes 0xfb 0xff 0xbf split into the 6-bit values 62, 63, 62, 63, which the URL alphabet
// writes as - and _. One byte gives two characters with no = padding, and no bytes give the empty
// string.
TEST(Base64Url, NoPaddingUrlAlphabet) {
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_no_pad(bytes), "-_-_");
  EXPECT_EQ(base64url_no_pad(std::span<const std::uint8_t>(bytes, 1)), "-w");
  EXPECT_EQ(base64url_no_pad({}), "");
}

// The first call generates and stores an identity, and the second loads the same one while leaving
// the file byte for byte. createdAtMs must fall between the clock readings taken before and after
// the call.
TEST(LoadOrCreate, NewIdentityIsStoredAndLoadedAgain) {
  TempHome home;
  ScopedRecords records;
  const auto before = now_unix_millis();
  auto first = load_or_create();
  const auto after = now_unix_millis();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(std::regex_match(first->device_id, std::regex("[0-9a-f]{64}")));
  // A 32-byte key in unpadded base64 takes 43 characters, 32 * 4 / 3 rounded up.
  EXPECT_EQ(first->public_key.size(), 43u);
  // The device id depends only on the public key, through derive_device_id.
  EXPECT_EQ(first->device_id, derive_device_id(first->signing_key.public_key));

  const fs::path file = home.state_dir() / "device-identity.json";
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string bytes = read_all(file);
  const auto stored = nlohmann::ordered_json::parse(bytes);
  const auto created = stored.at("createdAtMs").get<std::uint64_t>();
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  // The stored layout is pretty with a two-space indent. Keys appear in the order version,
  // deviceId, privateKeyHex, publicKeyHex, createdAtMs, hex is lowercase, and there is no trailing
  // newline.
  EXPECT_EQ(bytes, "{\n  \"version\": 1,\n  \"deviceId\": \"" + first->device_id + "\",\n  \"privateKeyHex\": \"" +
                       bytes_to_hex(first->signing_key.seed) + "\",\n  \"publicKeyHex\": \"" +
                       bytes_to_hex(first->signing_key.public_key) + "\",\n  \"createdAtMs\": " +
                       std::to_string(created) + "\n}");

  auto second = load_or_create();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_EQ(second->public_key, first->public_key);
  EXPECT_EQ(read_all(file), bytes);

  // The log records show only the first 16 characters of the device id, and the seed hex must not
  // appear in them.
  const std::string shown = first->device_id.substr(0, 16);
  EXPECT_EQ(records->text(), "info mossgrove_lib::device_identity generated new device identity (deviceId=" + shown +
                                ")\ninfo mossgrove_lib::device_identity loaded device identity (deviceId=" + shown +
                                ")\n");
  EXPECT_EQ(records->text().find(bytes_to_hex(first->signing_key.seed)), std::string::npos);
}

// An empty or whitespace-only file counts as no file. A new identity is written over it with mode
// 0600 and nothing is set aside, so the directory still holds a single entry.
TEST(LoadOrCreate, BlankFileCountsAsMissing) {
  for (const char* blank : {"", " \n\t\r "}) {
    TempHome home;
    const fs::path file = home.state_dir() / "device-identity.json";
    write_all(file, blank);
    ::chmod(file.c_str(), 0644);
    auto id = load_or_create();
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_EQ(nlohmann::json::parse(read_all(file)).at("deviceId"), id->device_id);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(home.state_dir()), fs::directory_iterator()), 1);
  }
}

// Each of these files is accepted as it is and never rewritten: an uppercase hex seed, extra keys,
// keys in another order with empty strings, and the five-value array form with the largest uint64
// as its timestamp.
TEST(LoadOrCreate, AcceptedFilesAreNotRewritten) {
  std::string upper = kSeed1;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string cases[] = {
      stored_text(kSeed1),
      stored_text(upper),
      stored_text(kSeed1, ",\n  \"extra\": {\"nested\": [1, 2]}"),
      R"({"createdAtMs":0,"publicKeyHex":"","privateKeyHex":")" + std::string(kSeed1) + R"(","deviceId":"","version":1})",
      R"([1,"d",")" + std::string(kSeed1) + R"(","p",18446744073709551615])",
  };
  for (const auto& text : cases) {
    TempHome home;
    const fs::path file = home.state_dir() / "device-identity.json";
    write_all(file, text);
    auto id = load_or_create();
    ASSERT_TRUE(id.ok()) << text << ": " << id.error();
    EXPECT_EQ(id->device_id, kDeviceId1);
    EXPECT_EQ(id->public_key, kPublicB64_1);
    EXPECT_EQ(read_all(file), text);
  }
}

// Refused files include a seed of the wrong length or with non-hex characters, and a version other
// than the number 1. Also refused are a missing, negative or fractional createdAtMs, non-JSON text
// and invalid UTF-8. Each is renamed to device-identity.rejected-<digits>.json with its content
// kept, and a new identity is written in its place.
TEST(LoadOrCreate, RefusedFileIsMovedAsideAndANewIdentityMade) {
  const std::string cases[] = {
      stored_text(std::string(kSeed1).substr(0, 62)),
      stored_text(std::string(kSeed1) + "00"),
      stored_text(std::string(kSeed1).substr(0, 63)),
      stored_text(std::string(kSeed1).substr(0, 62) + "zz"),
      "{\n  \"version\": 2,\n  \"deviceId\": \"x\",\n  \"privateKeyHex\": \"" + std::string(kSeed1) +
          "\",\n  \"publicKeyHex\": \"y\",\n  \"createdAtMs\": 5\n}",
      "{\"version\": \"1\", \"deviceId\": \"x\", \"privateKeyHex\": \"" + std::string(kSeed1) +
          "\", \"publicKeyHex\": \"y\", \"createdAtMs\": 5}",
      "{\"version\": 1, \"deviceId\": \"x\", \"privateKeyHex\": \"" + std::string(kSeed1) + "\", \"publicKeyHex\": \"y\"}",
      "{\"version\": 1, \"deviceId\": \"x\", \"privateKeyHex\": \"" + std::string(kSeed1) +
          "\", \"publicKeyHex\": \"y\", \"createdAtMs\": -1}",
      "{\"version\": 1, \"deviceId\": \"x\", \"privateKeyHex\": \"" + std::string(kSeed1) +
          "\", \"publicKeyHex\": \"y\", \"createdAtMs\": 1.5}",
      "not json " + std::string(kSeed1),
      "{\"deviceId\": \"\xff\"}",
  };
  for (const auto& text : cases) {
    TempHome home;
    const fs::path file = home.state_dir() / "device-identity.json";
    write_all(file, text);
    ScopedRecords records;
    auto id = load_or_create();
    ASSERT_TRUE(id.ok()) << text << ": " << id.error();
    EXPECT_NE(id->device_id, kDeviceId1);

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(home.state_dir()))
      if (e.path() != file) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(read_all(aside[0]), text);  // the old seed is kept
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(device-identity\.rejected-\d+\.json)")));
    EXPECT_EQ(nlohmann::json::parse(read_all(file)).at("deviceId"), id->device_id);
    EXPECT_EQ(mode_of(file), 0600u);

    const std::string log = records->text();
    EXPECT_NE(log.find("warning mossgrove_lib::device_identity device identity " + file.string() + " is not usable ("),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("moved it to " + aside[0].string() + " and creating a new identity"), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(kSeed1).substr(0, 40)), std::string::npos) << log;  // no seed in the records
  }
}

// A directory at the identity path is moved aside whole with its content, and a regular file is
// written in its place.
TEST(LoadOrCreate, FolderInThePlaceOfTheFileIsMovedAside) {
  TempHome home;
  const fs::path file = home.state_dir() / "device-identity.json";
  write_all(file / "inside", "keep");
  auto id = load_or_create();
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_TRUE(fs::is_regular_file(file));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(home.state_dir()))
    if (e.path() != file) kept = read_all(e.path() / "inside") == "keep";
  EXPECT_TRUE(kept);
}

// A FIFO at the identity path must be moved aside rather than opened for reading, which would
// block. within_5s fails the test if the call hangs.
TEST(LoadOrCreate, AFifoInThePlaceOfTheFileIsMovedAsideWithoutWaiting) {
  TempHome home;
  const fs::path file = home.state_dir() / "device-identity.json";
  fs::create_directories(home.state_dir());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto id = within_5s(file, [] { return load_or_create(); });
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  auto names = testing::names_in(home.state_dir());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(home.state_dir() / names[1]))) << names[1];
}

// A plain file at the state directory path makes directory creation fail. The error begins with
// "failed to create dir: " and the file is left as it was.
TEST(LoadOrCreate, StateDirNotCreatable) {
  TempHome home;
  write_all(home.state_dir(), "a file");
  auto id = load_or_create();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().rfind("failed to create dir: ", 0), 0u) << id.error();
  EXPECT_EQ(read_all(home.state_dir()), "a file");
}

// A symlink at device-identity.json.tmp must not be followed. Its target is never created, and the
// seed lands only in a regular file with mode 0600.
TEST(LoadOrCreate, TheSeedGoesThroughNoLinkPlantedAtTheTemporaryName) {
  TempHome home;
  fs::create_directories(home.state_dir());
  const fs::path target = home.path() / "target.json";
  fs::create_symlink(target, home.state_dir() / "device-identity.json.tmp");
  auto id = load_or_create();
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  const fs::path file = home.state_dir() / "device-identity.json";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_NE(read_all(file).find(id->device_id), std::string::npos);
}

// With file size limited to 16 bytes the identity cannot be fully written, and the error names the
// write step. The blank file stays exactly as it was, so no partial seed takes its place.
TEST(LoadOrCreate, WriteFailingMidwayLeavesNoTornIdentity) {
  TempHome home;
  const fs::path file = home.state_dir() / "device-identity.json";
  write_all(file, "\n");
  {
    testing::FileSizeLimit limit(16);
    auto id = load_or_create();
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), "failed to write identity: File too large (os error 27)");
  }
  EXPECT_EQ(read_all(file), "\n");
  // The next start makes a whole identity and has nothing to set aside.
  auto id = load_or_create();
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(nlohmann::json::parse(read_all(file)).at("deviceId"), id->device_id);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.state_dir()), fs::directory_iterator()), 1);
}

// ---------------------------------------------------------------- pairing

DeviceIdentity test_identity() { return DeviceIdentity::from_seed(seed_of(kSeed1)); }

// Builds the expected pretty text of this device's entry at the given indent. Keys are sorted, the
// four scopes appear in both approvedScopes and scopes, createdAtMs equals approvedAtMs and tokens
// is empty, for 13 keys in all.
std::string expected_entry_block(const DeviceIdentity& id, std::uint64_t ms, const std::string& indent) {
  const std::string i1 = indent + "  ", i2 = indent + "    ";
  const std::string scopes = "[\n" + i2 + "\"operator.admin\",\n" + i2 + "\"operator.read\",\n" + i2 +
                             "\"operator.write\",\n" + i2 + "\"operator.approvals\"\n" + i1 + "]";
  return "{\n" + i1 + "\"approvedAtMs\": " + std::to_string(ms) + ",\n" + i1 + "\"approvedScopes\": " + scopes + ",\n" +
         i1 + "\"clientId\": \"openclaw-macos\",\n" + i1 + "\"clientMode\": \"ui\",\n" + i1 +
         "\"createdAtMs\": " + std::to_string(ms) + ",\n" + i1 + "\"deviceId\": \"" + id.device_id + "\",\n" + i1 +
         "\"displayName\": \"Mossgrove\",\n" + i1 + "\"platform\": \"Linux x86_64\",\n" + i1 + "\"publicKey\": \"" +
         id.public_key + "\",\n" + i1 + "\"role\": \"operator\",\n" + i1 + "\"roles\": [\n" + i2 + "\"operator\"\n" +
         i1 + "],\n" + i1 + "\"scopes\": " + scopes + ",\n" + i1 + "\"tokens\": {}\n" + indent + "}";
}

// With no devices folder, both the folder and paired.json are created, holding one entry keyed by
// the device id. The timestamp lies between the two clock readings, and the log shows the id's
// first 16 characters.
TEST(PreSeedPairing, CreatesFolderAndFileWithTheEntry) {
  TempHome home;
  ScopedRecords records;
  const auto id = test_identity();
  const auto before = now_unix_millis();
  ASSERT_TRUE(pre_seed_pairing(id).ok());
  const auto after = now_unix_millis();
  const std::string bytes = read_all(home.state_dir() / "devices" / "paired.json");
  const auto ms = nlohmann::json::parse(bytes).at(id.device_id).at("approvedAtMs").get<std::uint64_t>();
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(bytes, "{\n  \"" + id.device_id + "\": " + expected_entry_block(id, ms, "  ") + "\n}");
  EXPECT_EQ(records->text(), "info mossgrove_lib::device_identity pre-seeded device pairing (deviceId=21fe31dfa154a261)\n");
}

// A zero-byte store counts as empty rather than unusable, so the result holds just this device.
TEST(PreSeedPairing, ZeroByteFileIsAnEmptyStore) {
  TempHome home;
  const fs::path file = home.state_dir() / "devices" / "paired.json";
  write_all(file, "");
  ASSERT_TRUE(pre_seed_pairing(test_identity()).ok());
  EXPECT_EQ(nlohmann::json::parse(read_all(file)).size(), 1u);
}

// An entry for this device whose platform is "Linux x86_64" counts as paired, whatever else it
// holds. The file, including the unrelated "zz" key, is not rewritten and one "already paired"
// record is logged.
TEST(PreSeedPairing, AlreadyPairedLeavesTheFileByteForByte) {
  TempHome home;
  const auto id = test_identity();
  const fs::path file = home.state_dir() / "devices" / "paired.json";
  const std::string text = "{\"" + id.device_id +
                           "\": {\"platform\": \"Linux x86_64\", \"tokens\": {\"operator\": {\"token\": \"t\"}}, "
                           "\"role\": \"x\"}, \"zz\": 1}";
  write_all(file, text);
  ScopedRecords records;
  ASSERT_TRUE(pre_seed_pairing(id).ok());
  EXPECT_EQ(read_all(file), text);
  EXPECT_EQ(records->text(), "info mossgrove_lib::device_identity device already paired (deviceId=21fe31dfa154a261)\n");
}

// Some entries are replaced whole by a fresh 13-key entry that drops extra keys and tokens:
// another platform string (case counts), a missing or null platform, or a value that is not an
// object.
TEST(PreSeedPairing, WrongPlatformEntryIsReplacedWhole) {
  const std::string entries[] = {
      R"({"platform":"Win32","tokens":{"a":1},"extra":true})",
      R"({"platform":"linux x86_64","extra":true})",
      R"({"extra":true})",
      R"({"platform":null})",
      R"("not an object")",
      R"([1,2])",
  };
  for (const auto& old : entries) {
    TempHome home;
    const auto id = test_identity();
    const fs::path file = home.state_dir() / "devices" / "paired.json";
    write_all(file, "{\"" + id.device_id + "\": " + old + "}");
    ScopedRecords records;
    ASSERT_TRUE(pre_seed_pairing(id).ok()) << old;
    const auto store = nlohmann::json::parse(read_all(file));
    const auto& entry = store.at(id.device_id);
    EXPECT_EQ(entry.size(), 13u) << old;
    EXPECT_FALSE(entry.contains("extra"));
    EXPECT_EQ(entry.at("tokens"), nlohmann::json::object());
    EXPECT_EQ(entry.at("platform"), "Linux x86_64");
    EXPECT_EQ(entry.at("approvedAtMs"), entry.at("createdAtMs"));
    EXPECT_EQ(records->text(),
              "info mossgrove_lib::device_identity device paired with wrong platform, updating\n"
              "info mossgrove_lib::device_identity pre-seeded device pairing (deviceId=21fe31dfa154a261)\n");
  }
}

// Other devices' entries stay, but the file is rewritten with keys sorted at every depth and
// pretty printed. Their bytes change while their values do not.
TEST(PreSeedPairing, OtherDevicesStayWithSortedKeys) {
  TempHome home;
  const auto id = test_identity();
  const fs::path file = home.state_dir() / "devices" / "paired.json";
  write_all(file, R"({"zzzz":{"b":[3,{"y":1,"x":2}],"a":"s"},"0000":{"k":-1.5,"j":null}})");
  ASSERT_TRUE(pre_seed_pairing(id).ok());
  const std::string bytes = read_all(file);
  const auto ms = nlohmann::json::parse(bytes).at(id.device_id).at("approvedAtMs").get<std::uint64_t>();
  EXPECT_EQ(bytes, "{\n"
                   "  \"0000\": {\n    \"j\": null,\n    \"k\": -1.5\n  },\n"
                   "  \"" + id.device_id + "\": " + expected_entry_block(id, ms, "  ") + ",\n"
                   "  \"zzzz\": {\n    \"a\": \"s\",\n    \"b\": [\n      3,\n      {\n        \"x\": 2,\n"
                   "        \"y\": 1\n      }\n    ]\n  }\n}");
}

// Each unusable store is renamed to paired.rejected-<digits>.json, and a store holding only this
// device is written. These are broken or non-object JSON, a byte-order mark, invalid UTF-8, a
// folder and a FIFO. For file cases the copy set aside keeps the original text, which is also the
// case name.
TEST(PreSeedPairing, AStoreThatCannotBeUsedIsSetAsideAndAFreshOneSeeded) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  std::vector<Case> cases;
  for (std::string text : {"{\"a\": tru", "[]", "not json", "\"s\"", "null", "5", "\xEF\xBB\xBF{}", "{\"a\":\"\xff\"}"}) {
    cases.push_back({text, [text](const fs::path& p) { write_all(p, text); }});
  }
  cases.push_back({"a folder", [](const fs::path& p) { write_all(p / "inside", "kept"); }});
  cases.push_back({"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const fs::path file = home.state_dir() / "devices" / "paired.json";
    fs::create_directories(file.parent_path());
    c.make(file);
    ScopedRecords records;
    Status st = within_5s(file, [] { return pre_seed_pairing(test_identity()); });
    ASSERT_TRUE(st.ok()) << st.error();
    const auto store = nlohmann::json::parse(read_all(file));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_TRUE(store.contains(test_identity().device_id));
    auto names = testing::names_in(file.parent_path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(paired\.rejected-\d+\.json)"))) << names[1];
    const fs::path aside = file.parent_path() / names[1];
    if (fs::is_regular_file(fs::symlink_status(aside))) {
      EXPECT_EQ(read_all(aside), c.name);
    }
    if (c.name == "a folder") {
      EXPECT_EQ(read_all(aside / "inside"), "kept");
    }
    const std::string log = records->text();
    EXPECT_NE(log.find(file.string()), std::string::npos) << log;
    // The record names the store path and the set-aside path as written by quoted_path.
    EXPECT_NE(log.find("moved it to " + quoted_path(aside) + " and starting a new pairing store"), std::string::npos)
        << log;
  }
}

// A symlinked devices folder is refused with an error naming it. Neither the file behind the link
// nor that folder's listing changes.
TEST(PreSeedPairing, ALinkInThePlaceOfTheDevicesFolderIsNotWrittenThrough) {
  TempHome home;
  const fs::path elsewhere = home.path() / "elsewhere";
  write_all(elsewhere / "paired.json", "{\"other\": {}}");
  fs::create_directories(home.state_dir());
  fs::create_directory_symlink(elsewhere, home.state_dir() / "devices");
  auto st = pre_seed_pairing(test_identity());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "devices folder " + quoted_path(home.state_dir() / "devices") + " is a symbolic link");
  EXPECT_EQ(read_all(elsewhere / "paired.json"), "{\"other\": {}}");
  EXPECT_EQ(testing::names_in(elsewhere), std::vector<std::string>{"paired.json"});
}

// With file size limited to the old store's length the new store cannot be written, so the old
// text stays and no other file is left. Once the limit is lifted the store holds both entries with
// mode 0600.
TEST(PreSeedPairing, StoreIsReplacedWholeAndKeptFromOthers) {
  TempHome home;
  const fs::path file = home.state_dir() / "devices" / "paired.json";
  const std::string others = R"({"0000":{"tokens":{"operator":{"token":"secret"}}}})";
  write_all(file, others);
  ::chmod(file.c_str(), 0644);
  // A write that cannot complete leaves the other devices' pairings as they were.
  Status st;
  {
    testing::FileSizeLimit limit(others.size());
    st = pre_seed_pairing(test_identity());
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "failed to write paired.json: File too large (os error 27)");
  EXPECT_EQ(read_all(file), others);
  EXPECT_EQ(testing::names_in(file.parent_path()), std::vector<std::string>{"paired.json"});

  ASSERT_TRUE(pre_seed_pairing(test_identity()).ok());
  EXPECT_EQ(nlohmann::json::parse(read_all(file)).size(), 2u);
  EXPECT_EQ(mode_of(file), 0600u);
}

// A plain file named devices blocks folder creation, and the error begins with the text naming
// that step.
TEST(PreSeedPairing, DevicesFolderNotCreatable) {
  TempHome home;
  write_all(home.state_dir() / "devices", "a file");
  auto st = pre_seed_pairing(test_identity());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("failed to create devices dir: ", 0), 0u) << st.error();
}

}  // namespace
}  // namespace mossgrove
