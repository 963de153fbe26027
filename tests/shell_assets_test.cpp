// The embedded-asset table, the content types and the link opener's address
// rule, without a display.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "shell/assets.h"
#include "shell/embedded.h"
#include "shell/link_opener.h"

namespace mossgrove::shell {
namespace {

// Sizes the buffer to the encoder's upper bound, and the encoder writes the real length back into
// size, so the string is then shrunk to just the compressed bytes; a failed compression is a
// non-fatal expectation, so the test goes on.
std::string brotli(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(ShellAssets, FindsExactPathsOnlyAndDecompressesWhatWasStored) {
  std::string page = "<!doctype html><title>x</title>";
  std::string script(100000, 'a');
  // Every seventh byte gets a letter from its index (index 7 gives 'h', index 14 gives 'o'), so
  // the 100000-byte script is not one repeated character.
  for (size_t i = 0; i < script.size(); i += 7) script[i] = static_cast<char>('a' + i % 26);
  std::string packed_page = brotli(page), packed_script = brotli(script);
  // Paths are in byte order ('a' sorts before 'i'), as the embedded table keeps them.
  const Asset items[] = {
      {"/assets/index-x.js", reinterpret_cast<const uint8_t*>(packed_script.data()), packed_script.size(), script.size()},
      {"/index.html", reinterpret_cast<const uint8_t*>(packed_page.data()), packed_page.size(), page.size()},
  };
  AssetTable table{items, 2};
  ASSERT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(*decompress(*table.find("/index.html")), page);
  EXPECT_EQ(*decompress(*table.find("/assets/index-x.js")), script);
  // Lookup is exact and case-sensitive: a missing slash, a prefix, a trailing slash or a different
  // case each finds nothing.
  for (const char* missing : {"", "/", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "/assets/index-x"}) {
    EXPECT_EQ(table.find(missing), nullptr) << missing;
  }

  // A damaged stream, or one whose length disagrees with the table, is an error.
  std::string damaged = packed_page;
  // XOR with 0x5a flips bits in the middle byte and damages the stream.
  damaged[damaged.size() / 2] ^= 0x5a;
  Asset bad{"/index.html", reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size(), page.size()};
  // Valid compressed bytes, but with an original size one byte too large: decompress must check
  // the length as well as the stream.
  Asset wrong_size{"/index.html", items[1].data, items[1].stored_size, page.size() + 1};
  for (const Asset& a : {bad, wrong_size}) {
    auto r = decompress(a);
    ASSERT_FALSE(r.ok());
    // Both failures give the same message, naming the asset's path.
    EXPECT_EQ(r.error(), "failed to decompress asset /index.html");
  }
}

TEST(ShellAssets, ContentTypesFollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-C0eOHmZG.js", "text/javascript; charset=utf-8"},
      {"/assets/index-seZKWk49.css", "text/css; charset=utf-8"},
      {"/assets/mossgrove-logo@2x-BFYY_Z5Z.png", "image/png"},
      {"/assets/LOGO.PNG", "image/png"},
      {"/icon.svg", "image/svg+xml"},
      {"/fonts/inter.woff2", "font/woff2"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  // The extension is matched without regard to case (LOGO.PNG), and only in the last path segment,
  // so "/dir.v2/file" has none; text types carry a charset.
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(ShellAssets, TheEmbeddedTableIsSortedAndHoldsThePage) {
  auto table = embedded_assets();
  ASSERT_GT(table.count, 0u);
  // Strictly less also means that no two entries share a path.
  for (size_t i = 1; i < table.count; ++i) EXPECT_LT(table.items[i - 1].path, table.items[i].path);
  const Asset* page = table.find("/index.html");
  ASSERT_NE(page, nullptr);
  auto html = decompress(*page);
  ASSERT_TRUE(html.ok());
  EXPECT_NE(html->find("<div id=\"root\">"), std::string::npos);
  // The stored page is smaller than the original, so it really was compressed.
  EXPECT_LT(page->stored_size, page->original_size);
}

TEST(ShellLinkOpener, OpensOnlyWebAndMailAddressesWhateverTheSchemesCase) {
  struct Case {
    const char* url;
    bool openable;
  } cases[] = {
      {"https://example.com/", true},    {"http://127.0.0.1:8080/x", true}, {"mailto:a@b.c", true},
      {"tel:+4912345", false},           {"HTTPS://example.com", true},     {"HtTp://example.com", true},
      {"MailTo:a@b.c", true},            {"TEL:+4912345", false},           {"file:///etc/passwd", false},
      {"FILE:///etc/passwd", false},     {"javascript:alert(1)", false},    {"mossgrove://localhost/", false},
      {"https://", false},               {"HTTPS://", false},               {"", false},
      {" https://example.com", false},   {"ftp://example.com", false},      {"https:example.com", false},
      {"xmpp:a@b.c", false},             {"irc://irc.example/x", false},    {"other/page", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
}

}  // namespace
}  // namespace mossgrove::shell
