// The shell on its own (tests/support/shell_fixture.cpp: the embedded page, the
// link opener and a small router) in a real window under Xvfb, driven through
// WebKitWebDriver.
#include <gtest/gtest.h>

#include <sodium.h>

#include "shell/embedded.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"

namespace mossgrove::testing {
namespace {

using nlohmann::json;

std::filesystem::path fixture() { return std::filesystem::path(MOSSGROVE_BUILD_DIR) / "tests" / "shell_fixture"; }

DesktopSession::Options options(const TempHome& home) {
  DesktopSession::Options o;
  o.program = fixture();
  o.home = home.path();
  return o;
}

// Calls the bridge from the page and reports {ok} or {err}.
json invoke(DesktopSession& s, const std::string& command, const json& args) {
  return s.execute_async(
      "const [command, args, done] = arguments;"
      "window.__MOSSGROVE_SHELL__.invoke(command, args).then((v) => done({ok: v}), (e) => done({err: e}));",
      json::array({command, args}));
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

TEST(ShellWindow, ServesEveryEmbeddedAssetDecompressedWithItsTypeAndUnknownPathsAs404) {
  TempHome home;
  DesktopSession s(options(home));
  EXPECT_EQ(s.url(), "mossgrove://localhost/index.html");
  ASSERT_TRUE(s.wait_for("document.readyState === 'complete'"));
  EXPECT_EQ(s.execute("return document.contentType;"), "text/html");

  auto table = shell::embedded_assets();
  ASSERT_GT(table.count, 0u);
  for (size_t i = 0; i < table.count; ++i) {
    const auto& asset = table.items[i];
    auto original = shell::decompress(asset);
    ASSERT_TRUE(original.ok()) << original.error();
    auto got = s.execute_async(
        "const [path, done] = arguments;"
        "fetch(path).then(async (r) => {"
        "  const bytes = new Uint8Array(await r.arrayBuffer());"
        "  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));"
        "  done({status: r.status, type: r.headers.get('content-type'), size: bytes.length,"
        "        sha: Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('')});"
        "}, (e) => done({error: String(e)}));",
        json::array({std::string(asset.path)}));
    SCOPED_TRACE(std::string(asset.path));
    EXPECT_EQ(got["status"], 200);
    EXPECT_EQ(got["type"], shell::content_type_for(asset.path));
    EXPECT_EQ(got["size"], original->size());
    EXPECT_EQ(got["sha"], sha256_hex(*original));
  }

  for (std::string path : {"/missing.js", "/assets/nothing.css", "/index.html/x"}) {
    auto got = s.execute_async(
        "const [path, done] = arguments; fetch(path).then((r) => done(r.status), (e) => done(String(e)));",
        json::array({path}));
    EXPECT_EQ(got, 404) << path;
  }
}

TEST(ShellWindow, BridgeRoutesCommandsAnswersErrorsUnchangedAndRejectsUnknownNames) {
  TempHome home;
  DesktopSession s(options(home));
  ASSERT_TRUE(s.wait_for("window.__MOSSGROVE_SHELL__"));

  json nested = {{"text", "你好, \"quoted\" \\ </script>"}, {"list", {1, 2.5, nullptr, true}}, {"empty", json::object()}};
  struct Case {
    std::string command;
    json args;
    json expected;
  } cases[] = {
      {"echo", nested, {{"ok", nested}}},
      {"echo", json::object(), {{"ok", json::object()}}},
      {"fail", {{"message", "failed to write identity: 磁盘已满: No space left"}},
       {{"err", "failed to write identity: 磁盘已满: No space left"}}},
      {"fail", {{"message", ""}}, {{"err", ""}}},
      {"nope", json::object(), {{"err", "command nope not found"}}},
      {"Echo", json::object(), {{"err", "command Echo not found"}}},
      {"echo ", json::object(), {{"err", "command echo  not found"}}},
      {"drop", json::object(), {{"err", "the command ended without an answer"}}},
      // Bytes that are not UTF-8 (a Latin-1 "ö") still answer the call, replaced.
      {"bytes", {{"bytes", {47, 106, 0xf6, 114, 103, 0xff}}}, {{"err", "/j\uFFFDrg\uFFFD"}}},
      {"bytes", {{"ok", true}, {"bytes", {47, 106, 0xf6, 114, 103}}}, {{"ok", "/j\uFFFDrg"}}},
      {"plugin:nothing|x", json::object(), {{"err", "command plugin:nothing|x not found"}}},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, {{"err", "not allowed to open file:///etc/passwd"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(s, c.command, c.args), c.expected) << c.command << " " << c.args.dump();
  }

  auto version = s.execute_async(
      "const done = arguments[0]; window.__MOSSGROVE_SHELL__.appVersion().then(done, (e) => done({err: e}));");
  EXPECT_EQ(version, "0.2.0");

  // Calls answered from other threads, out of order, each reach their own caller.
  auto many = s.execute_async(
      "const done = arguments[0]; const shell = window.__MOSSGROVE_SHELL__;"
      "Promise.all([...Array(20).keys()].map((i) => i % 2"
      "  ? shell.invoke('echo', {i}).then((v) => v.i)"
      "  : shell.invoke('fail', {message: 'e' + i}).catch((e) => e)))"
      ".then(done);");
  json expected = json::array();
  for (int i = 0; i < 20; ++i) expected.push_back(i % 2 ? json(i) : json("e" + std::to_string(i)));
  EXPECT_EQ(many, expected);
}

TEST(ShellWindow, EventsFromWorkerThreadsReachListenersUntilTheyUnlisten) {
  TempHome home;
  DesktopSession s(options(home));
  ASSERT_TRUE(s.wait_for("window.__MOSSGROVE_SHELL__"));
  auto got = s.execute_async(
      "const done = arguments[0]; const shell = window.__MOSSGROVE_SHELL__; const seen = [];"
      "(async () => {"
      "  const stop = await shell.listen('gateway-state-changed', (p) => seen.push(p));"
      "  await shell.listen('other', (p) => seen.push('other:' + JSON.stringify(p)));"
      "  const emitted = await shell.invoke('later', {event: 'gateway-state-changed', payload: 'Running'});"
      "  await shell.invoke('later', {event: 'other', payload: {a: [1]}});"
      "  await new Promise((r) => setTimeout(r, 300));"
      "  stop();"
      "  await shell.invoke('later', {event: 'gateway-state-changed', payload: 'Stopped'});"
      "  await new Promise((r) => setTimeout(r, 300));"
      "  done({emitted, seen});"
      "})().catch((e) => done({error: String(e)}));");
  EXPECT_EQ(got, (json{{"emitted", true}, {"seen", {"Running", "other:{\"a\":[1]}"}}}));
}

TEST(ShellWindow, RefusesCallsFromForeignFramesAndNeverNavigatesAway) {
  TempHome home;
  DesktopSession s(options(home));
  ASSERT_TRUE(s.wait_for("window.__MOSSGROVE_SHELL__ && document.body"));

  // A sandboxed frame has an opaque origin: it gets no bridge, cannot reach
  // its parent's, and its direct script messages are refused.
  auto frame = s.execute_async(R"JS(
    const done = arguments[0];
    window.addEventListener("message", (e) => done(e.data));
    const f = document.createElement("iframe");
    f.setAttribute("sandbox", "allow-scripts");
    f.srcdoc = `<script>
      const out = {own: typeof window.__MOSSGROVE_SHELL__};
      try { out.parent = typeof parent.__MOSSGROVE_SHELL__.invoke; } catch (e) { out.parent = "blocked"; }
      const h = window.webkit.messageHandlers.mossgrove;
      h.postMessage(JSON.stringify({command: "echo", args: {x: 1}}))
        .then((v) => { out.reply = JSON.parse(v); parent.postMessage(out, "*"); },
              (e) => { out.reply = String(e); parent.postMessage(out, "*"); });
    <\/script>`;
    document.body.appendChild(f);
  )JS");
  EXPECT_EQ(frame["own"], "undefined");
  EXPECT_EQ(frame["parent"], "blocked");
  EXPECT_EQ(frame["reply"],
            (json{{"ok", false}, {"error", "command refused: the caller is not the application's page"}}));

  // From the page itself, a call whose text is not valid JSON (a lone
  // surrogate in an argument) is refused as malformed, and the bridge goes on.
  auto surrogate = s.execute_async(
      "const done = arguments[0];"
      "window.__MOSSGROVE_SHELL__.invoke('echo', {text: 'a\\uD800b'}).then((v) => done({ok: v}), (e) => done({err: e}));");
  EXPECT_EQ(surrogate, (json{{"err", "command echo refused: the call is not valid JSON"}}));
  EXPECT_EQ(invoke(s, "echo", {{"after", true}}), (json{{"ok", {{"after", true}}}}));

  // A guessed token is refused as a caller, whether or not the text is valid JSON.
  for (std::string text : {R"({"token":"x","command":"echo","args":{}})", R"({"token":"x","command":"echo","args":"\uD800"})"}) {
    auto forged = s.execute_async(
        "const [text, done] = arguments;"
        "window.webkit.messageHandlers.mossgrove.postMessage(text).then((v) => done(JSON.parse(v)), (e) => done(String(e)));",
        json::array({text}));
    EXPECT_EQ(forged, (json{{"ok", false}, {"error", "command refused: the caller is not the application's page"}}))
        << text;
  }

  // Navigations away from the page go nowhere, whoever asks for them.
  for (std::string target : {"http://127.0.0.1:9/", "file:///etc/hostname", "mossgrove://elsewhere/index.html"}) {
    s.execute("window.location.href = arguments[0]; return null;", json::array({target}));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.url(), "mossgrove://localhost/index.html") << target;
    EXPECT_EQ(s.execute("return typeof window.__MOSSGROVE_SHELL__;"), "object");
  }
  // window.open never makes a second window.
  s.execute("window.open('mossgrove://localhost/index.html'); return null;");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.command("GET", "/window/handles", std::nullopt).size(), 1u);
}

TEST(ShellWindow, LinkOpenerHandsBlankTargetExternalLinksToTheSystemOnly) {
  TempHome home;
  // The system's default handler for web, mail and telephone addresses is a
  // script that records what it was given.
  auto record = home.path() / "opened.txt";
  auto apps = home.path() / ".local/share/applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(home.path() / ".config");
  auto handler = home.path() / "fake-browser.sh";
  std::ofstream(handler) << "#!/bin/sh\necho \"$1\" >> '" << record.string() << "'\n";
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  std::ofstream(apps / "fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n";
  std::ofstream(home.path() / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
         "x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n"
         "x-scheme-handler/tel=fake-browser.desktop\n";

  DesktopSession s(options(home));
  ASSERT_TRUE(s.wait_for("window.__MOSSGROVE_SHELL__ && document.readyState === 'complete'"));
  s.execute(R"JS(
    const add = (id, href, target, inner) => {
      const a = document.createElement("a");
      a.id = id; a.href = href; if (target) a.target = target;
      a.innerHTML = inner || id; a.style.display = "block";
      document.body.appendChild(a);
    };
    add("https-blank", "https://example.invalid/page?q=1", "_blank", "<span id='inner'>inner text</span>");
    add("mail-blank", "mailto:someone@example.invalid", "_blank");
    add("https-self", "https://example.invalid/self");
    add("file-blank", "file:///etc/hostname", "_blank");
    return null;
  )JS");

  s.click(s.find_css("#inner"));
  s.click(s.find_css("#mail-blank"));
  s.click(s.find_css("#https-self"));
  s.click(s.find_css("#file-blank"));
  auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && read_text(record).find("mailto:") == std::string::npos) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_text(record), "https://example.invalid/page?q=1\nmailto:someone@example.invalid\n");
  EXPECT_EQ(s.url(), "mossgrove://localhost/index.html");
}

TEST(ShellWindow, MainWindowHasItsContentSizeAndMinimumAndClosingEndsTheLoop) {
  TempHome home;
  DesktopSession s(options(home));
  ASSERT_TRUE(s.wait_for("document.readyState === 'complete'"));
  EXPECT_EQ(s.execute("return [window.innerWidth, window.innerHeight];"), json::array({1200, 800}));
  s.command("POST", "/window/rect", json{{"width", 300}, {"height", 200}});
  std::this_thread::sleep_for(300ms);
  auto shrunk = s.execute("return [window.innerWidth, window.innerHeight];");
  EXPECT_GE(shrunk[0].get<int>(), 800);
  EXPECT_GE(shrunk[1].get<int>(), 600);
  EXPECT_EQ(s.stdout_text(), "setup\n");

  s.close_window();
  auto status = s.program().wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(s.stdout_text(), "setup\nclose-requested main\ndestroyed main\nexit\n");
}

}  // namespace
}  // namespace mossgrove::testing
