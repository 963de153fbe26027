// The shell on its own (tests/support/shell_fixture.cpp: the embedded page, the
// link opener and a small router) in a real window under Xvfb, driven through
// WebKitWebDriver.
#include <gtest/gtest.h>

#include <sodium.h>

#include "shell/embedded.h"
#include "support/desktop_session.h"
#include "support/loopback_http_server.h"
#include "support/temp_home.h"

// Last: Xlib defines macros (Status, None, Bool) that clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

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

// The pixels of a part of the page, as the window shows them on the X
// screen, 3 bytes (RGB) a pixel. Read from the X server, not from WebDriver:
// its screenshots need the compositing that a machine without a GPU does
// without, and its element screenshots come out black under Xvfb.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  bool operator==(const Pixels&) const = default;
};

Pixels page_pixels(DesktopSession& s, const json& rect) {
  Display* x = XOpenDisplay(s.display().c_str());
  if (!x) throw std::runtime_error("cannot open display " + s.display());
  struct Close {
    Display* x;
    ~Close() { XCloseDisplay(x); }
  } close{x};
  // The program's window is the largest one shown; the page fills it.
  ::Window root_back, parent, *children = nullptr, window = 0;
  unsigned count = 0;
  long largest = 0;
  XQueryTree(x, DefaultRootWindow(x), &root_back, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable && long(a.width) * a.height > largest) {
      largest = long(a.width) * a.height;
      window = children[i];
    }
  }
  if (children) XFree(children);
  if (!window) throw std::runtime_error("no window is shown");
  Pixels out;
  out.width = rect["width"];
  out.height = rect["height"];
  XImage* image = XGetImage(x, window, rect["x"].get<int>(), rect["y"].get<int>(), out.width, out.height, AllPlanes, ZPixmap);
  if (!image) throw std::runtime_error("the window's pixels cannot be read");
  for (int row = 0; row < out.height; ++row) {
    for (int col = 0; col < out.width; ++col) {
      unsigned long p = XGetPixel(image, col, row);
      out.rgb.insert(out.rgb.end(), {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p)});
    }
  }
  XDestroyImage(image);
  return out;
}

// Pixels darker than mid-grey, and pixels of a clear colour (not a grey).
int dark_pixels(const Pixels& p) {
  int n = 0;
  for (size_t i = 0; i < p.rgb.size(); i += 3) n += p.rgb[i] + p.rgb[i + 1] + p.rgb[i + 2] < 3 * 128;
  return n;
}
int coloured_pixels(const Pixels& p) {
  int n = 0;
  for (size_t i = 0; i < p.rgb.size(); i += 3) {
    auto [lo, hi] = std::minmax({p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]});
    n += hi - lo > 48;
  }
  return n;
}

TEST(ShellWindow, ChineseTextAndEmojiAreDrawnWithTheirOwnGlyphs) {
  TempHome home;
  DesktopSession s(options(home));
  ASSERT_TRUE(s.wait_for("document.readyState === 'complete' && document.body"));
  // Text in the page's own font, black on white, over everything else.
  s.execute(R"JS(
    const text = document.createElement("div");
    text.id = "glyphs";
    Object.assign(text.style, {position: "fixed", left: "0", top: "0", zIndex: "2147483647", background: "#fff",
                               color: "#000", fontSize: "48px", padding: "8px", whiteSpace: "nowrap"});
    document.body.appendChild(text);
    return null;
  )JS");
  Pixels last;
  auto shown = [&](const std::string& text) {
    auto rect = s.execute_async(
        "const [text, done] = arguments; const el = document.getElementById('glyphs'); el.textContent = text;"
        "requestAnimationFrame(() => requestAnimationFrame(() => {"
        "  const r = el.getBoundingClientRect();"
        "  done({x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height)});"
        "}));",
        json::array({text}));
    // The window reaches the X screen a moment after the page's frame: read
    // until the picture has changed from the last one and holds still. Boxes
    // for missing glyphs never change it, and the wait ends at its limit.
    Pixels now = page_pixels(s, rect), before;
    auto deadline = Clock::now() + 3s;
    do {
      before = now;
      std::this_thread::sleep_for(150ms);
      now = page_pixels(s, rect);
    } while ((now != before || now == last) && Clock::now() < deadline);
    last = now;
    return now;
  };

  // Without a font for them, both are the same row of missing-glyph boxes.
  Pixels first = shown("设置模型提供商"), second = shown("测试连接已断开");
  EXPECT_GT(dark_pixels(first), 0) << "nothing drawn where the text is";
  EXPECT_EQ(first.width, second.width);
  EXPECT_FALSE(first == second) << "two different Chinese texts look the same: their characters are boxes";

  // Colour emoji come out in colour, not as boxes or black outlines.
  Pixels emoji = shown("📡⚙️");
  EXPECT_GT(coloured_pixels(emoji), 500) << "the emoji are not drawn in colour";
  // The same text drawn twice is the same picture: the comparisons above see glyphs, not noise.
  EXPECT_TRUE(shown("设置模型提供商") == first);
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
  // its parent's, and its direct script messages are refused. (The page's
  // policy runs no inline script, so the test runs the frame's script.)
  s.enter_foreign_frame();
  auto frame = s.execute_async(R"JS(
    const done = arguments[0];
    const out = {origin: window.origin, own: typeof window.__MOSSGROVE_SHELL__};
    try { out.parent = typeof parent.__MOSSGROVE_SHELL__.invoke; } catch (e) { out.parent = "blocked"; }
    window.webkit.messageHandlers.mossgrove.postMessage(JSON.stringify({command: "echo", args: {x: 1}}))
      .then((v) => { out.reply = JSON.parse(v); done(out); }, (e) => { out.reply = String(e); done(out); });
  )JS");
  s.leave_frame();
  EXPECT_EQ(frame["origin"], "null");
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

  // Navigations away from the page go nowhere, whoever asks for them: the
  // page stays loaded, with its bridge.
  s.execute("window.__stayed = true; return null;");
  for (std::string target : {"http://127.0.0.1:9/", "file:///etc/hostname", "mossgrove://elsewhere/index.html",
                             "about:srcdoc", "about:blank"}) {
    s.execute("window.location.href = arguments[0]; return null;", json::array({target}));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.url(), "mossgrove://localhost/index.html") << target;
    EXPECT_EQ(s.execute("return [window.__stayed === true, typeof window.__MOSSGROVE_SHELL__];"),
              json::array({true, "object"}))
        << target;
  }
  // window.open never makes a second window.
  s.execute("window.open('mossgrove://localhost/index.html'); return null;");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.command("GET", "/window/handles", std::nullopt).size(), 1u);
}

TEST(ShellWindow, ThePageFetchesNothingFromOtherAddressesButMayOpenItsGatewaysSocket) {
  TempHome home;
  LoopbackHttpServer server([](const ReceivedRequest&) { return http_response(404, "Not Found"); });
  // Another service on the loopback, which the page has no business with.
  LoopbackHttpServer other([](const ReceivedRequest&) { return http_response(404, "Not Found"); });
  auto o = options(home);
  o.env["MOSSGROVE_GATEWAY_PORT"] = std::to_string(server.port());
  DesktopSession s(o);
  ASSERT_TRUE(s.wait_for("window.__MOSSGROVE_SHELL__ && document.readyState === 'complete'"));

  // What markup in a prompt-injected reply could try: images, style sheets,
  // scripts, frames and media from an address of its choosing; and what a
  // script could: requests and sockets to another port on the loopback.
  s.execute(R"JS(
    const [base, gateway, elsewhere] = arguments;
    const box = document.createElement("div");
    box.innerHTML = `<img src="${base}/img"><link rel="stylesheet" href="${base}/style">` +
                    `<iframe src="${base}/frame"></iframe><video src="${base}/video"></video>` +
                    `<div style="background-image: url('${base}/inline-style')">x</div>` +
                    `<style>body { background-image: url('${base}/style-element'); }</style>`;
    document.body.appendChild(box);
    const script = document.createElement("script");
    script.src = base + "/script";
    document.head.appendChild(script);
    new Image().src = base + "/image-object";
    fetch(elsewhere + "/fetch").catch(() => {});
    // WebKit refuses a socket against the policy at once, with a throw.
    try { new WebSocket(elsewhere.replace("http:", "ws:") + "/socket").onerror = () => {}; } catch (e) {}
    // The gateway's socket is allowed.
    new WebSocket(gateway + "/socket").onerror = () => {};
    return null;
  )JS",
            json::array({server.url(""), "ws://127.0.0.1:" + std::to_string(server.port()), other.url("")}));

  auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && server.request_count() == 0) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1500ms);
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, std::vector<std::string>{"/socket"});
  EXPECT_EQ(other.request_count(), 0u);
}

TEST(ShellWindow, LinkOpenerOpensWhatThePageAsksForAndAClickAloneOpensNothing) {
  TempHome home;
  // The system's default handler for https and mail addresses is a script
  // that records what it was given; the one for http cannot be started.
  auto record = home.path() / "opened.txt";
  auto apps = home.path() / ".local/share/applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(home.path() / ".config");
  auto handler = home.path() / "fake-browser.sh";
  std::ofstream(handler) << "#!/bin/sh\necho \"$1\" >> '" << record.string() << "'\n";
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  std::ofstream(apps / "fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n";
  std::ofstream(apps / "broken-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Broken Browser\nExec=" << (home.path() / "no-such-program").string()
      << " %u\nMimeType=x-scheme-handler/http;\n";
  std::ofstream(home.path() / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=broken-browser.desktop\n"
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

  // Links are opened by the page's own handler only (the reply view's): a
  // click on any other anchor opens nothing and leaves the window where it is.
  s.click(s.find_css("#inner"));
  s.click(s.find_css("#mail-blank"));
  s.click(s.find_css("#https-self"));
  s.click(s.find_css("#file-blank"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(read_all(record), "");
  EXPECT_EQ(s.url(), "mossgrove://localhost/index.html");

  // The page's own calls: schemes in any case are opened, and whatever is not
  // opened comes back to the page as an error.
  struct Case {
    std::string url;
    json expected;
  } cases[] = {
      {"HTTPS://Example.invalid/Upper", {{"ok", nullptr}}},
      {"MailTo:someone@example.invalid", {{"ok", nullptr}}},
      {"FILE:///etc/hostname", {{"err", "not allowed to open FILE:///etc/hostname"}}},
      {"javascript:alert(1)", {{"err", "not allowed to open javascript:alert(1)"}}},
      // A kind of address no reply leads to, though the system has a program for it.
      {"TEL:+4912345", {{"err", "not allowed to open TEL:+4912345"}}},
  };
  for (const auto& c : cases) {
    auto got = s.execute_async(
        "const [url, done] = arguments;"
        "window.__MOSSGROVE_SHELL__.openUrl(url).then((v) => done({ok: v === undefined ? null : v}), (e) => done({err: e}));",
        json::array({c.url}));
    EXPECT_EQ(got, c.expected) << c.url;
  }
  // A program that cannot be started: the page hears why.
  auto broken = s.execute_async(
      "const done = arguments[0];"
      "window.__MOSSGROVE_SHELL__.openUrl('HTTP://example.invalid/x').then(() => done('opened'), (e) => done(e));");
  EXPECT_EQ(broken.get<std::string>().rfind("failed to open http://example.invalid/x: ", 0), 0u) << broken;
  auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && read_all(record).find("mailto:") == std::string::npos) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_all(record), "https://Example.invalid/Upper\nmailto:someone@example.invalid\n");
}

// The session's display, and its window showing the page (the largest).
struct PageDisplay {
  Display* d;
  ::Window root = 0;
  ::Window page = 0;

  explicit PageDisplay(DesktopSession& s) : d(XOpenDisplay(s.display().c_str())) {
    if (!d) throw std::runtime_error("cannot open display " + s.display());
    // Windows come and go while they are listed; a vanished one is skipped.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    root = DefaultRootWindow(d);
    long largest = 0;
    for (auto& [w, a] : shown()) {
      if (long(a.width) * a.height > largest) largest = long(a.width) * a.height, page = w;
    }
  }
  ~PageDisplay() { XCloseDisplay(d); }

  std::vector<std::pair<::Window, XWindowAttributes>> shown() {
    std::vector<std::pair<::Window, XWindowAttributes>> out;
    ::Window root_back, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(d, root, &root_back, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) out.emplace_back(children[i], a);
    }
    if (children) XFree(children);
    return out;
  }

  // The height of a menu open over the page, 0 when none is.
  int menu_height() {
    for (auto& [w, a] : shown()) {
      if (a.override_redirect && w != page && a.width > 20 && a.height > 10) return a.height;
    }
    return 0;
  }

  // Presses a key with the given modifier keys held, as a user does.
  void press(KeySym key, std::initializer_list<KeySym> held = {}) {
    for (KeySym k : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, CurrentTime);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, CurrentTime);
    for (KeySym k : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), False, CurrentTime);
    XFlush(d);
  }
};

// Right-clicks the page at (x, y) as a user does and answers the height of
// the menu that opens (WebKit's menu is a window of its own, each entry
// adding to its height), 0 when none opens. The menu is closed again.
int menu_height_after_right_click(DesktopSession& s, int x, int y) {
  PageDisplay x11(s);
  int root_x = 0, root_y = 0;
  ::Window child;
  XTranslateCoordinates(x11.d, x11.page, x11.root, x, y, &root_x, &root_y, &child);
  XTestFakeMotionEvent(x11.d, -1, root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(x11.d, 3, True, CurrentTime);
  XTestFakeButtonEvent(x11.d, 3, False, CurrentTime);
  XFlush(x11.d);
  int height = 0;
  auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline && height == 0) {
    std::this_thread::sleep_for(100ms);
    height = x11.menu_height();
  }
  if (height > 0) {
    x11.press(XK_Escape);
    auto gone = Clock::now() + 5s;
    while (Clock::now() < gone && x11.menu_height() > 0) std::this_thread::sleep_for(50ms);
  }
  return height;
}

TEST(ShellWindow, AMenuOffersOnlyCopyingAndEditingAndNothingThatReloads) {
  TempHome home;
  DesktopSession s(options(home));
  ASSERT_TRUE(s.wait_for("!!document.querySelector('.setup-wizard h2')"));
  s.execute(R"JS(
    const a = document.createElement("a");
    a.id = "link"; a.href = "https://example.invalid/page"; a.textContent = "a link to right-click";
    Object.assign(a.style, {position: "fixed", left: "0", top: "0", fontSize: "24px", zIndex: "2147483647",
                            background: "#fff", padding: "8px"});
    document.body.appendChild(a);
    const box = document.createElement("textarea");
    box.id = "box"; box.value = "typed text";
    Object.assign(box.style, {position: "fixed", right: "0", bottom: "0", width: "300px", height: "60px",
                              zIndex: "2147483647"});
    document.body.appendChild(box);
    return null;
  )JS");
  // Selected text offers Copy alone.
  auto words = s.execute(R"JS(
    const p = document.createElement("p");
    p.textContent = "words to copy";
    Object.assign(p.style, {position: "fixed", left: "0", top: "200px", fontSize: "24px", zIndex: "2147483647",
                            background: "#fff", margin: "0", padding: "8px", userSelect: "text"});
    document.body.appendChild(p);
    document.activeElement.blur();
    getSelection().selectAllChildren(p);
    const r = p.getBoundingClientRect();
    return [Math.round(r.left + 20), Math.round(r.top + r.height / 2)];
  )JS");
  int selection = menu_height_after_right_click(s, words[0], words[1]);
  s.execute("getSelection().removeAllRanges(); return null;");
  EXPECT_GT(selection, 0);
  // On a link, WebKit offers to open it here or in a new window and to
  // download it; none of that can work in this window. Copying its address
  // stays, one entry as Copy is.
  EXPECT_EQ(menu_height_after_right_click(s, 60, 20), selection);
  // On the page itself there is nothing to offer: going back, forward,
  // stopping or reloading would wipe the conversations.
  EXPECT_EQ(menu_height_after_right_click(s, 20, 400), 0);
  // In a text box, editing: cut, copy, paste, delete, select all.
  auto box = s.execute(R"JS(
    const b = document.getElementById("box");
    b.focus(); b.select();
    const r = b.getBoundingClientRect();
    return [Math.round(r.left + 20), Math.round(r.top + 20)];
  )JS");
  EXPECT_GE(menu_height_after_right_click(s, box[0], box[1]), 4 * selection);
  EXPECT_EQ(s.url(), "mossgrove://localhost/index.html");

  // The keys that reload a browser's page reload nothing here; a key
  // pressed after them still reaches the page, so they were delivered.
  s.execute(R"JS(
    window.typed = "";
    document.addEventListener("keydown", (e) => { window.typed += e.key; });
    document.getElementById("box").focus();
    return null;
  )JS");
  PageDisplay x11(s);
  XSetInputFocus(x11.d, x11.page, RevertToParent, CurrentTime);
  XSync(x11.d, False);
  ASSERT_TRUE(s.wait_for("document.hasFocus()", 10s));
  x11.press(XK_F5);
  x11.press(XK_r, {XK_Control_L});
  x11.press(XK_R, {XK_Control_L, XK_Shift_L});
  x11.press(XK_F5, {XK_Shift_L});
  x11.press(XK_x);
  EXPECT_TRUE(s.wait_for("window.typed.endsWith('x')", 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(s.execute("return window.typed.replace(/Control|Shift/g, '');"), "x");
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
