// The page's layout in the built program's real window under Xvfb: what only
// a laid-out page shows (sizes, scrolling), at the default and the smallest
// window size.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_session.h"
#include "support/temp_home.h"

namespace mossgrove::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// program() is the full built application. fixture() is the test shell described below.
fs::path program() { return fs::path(MOSSGROVE_BUILD_DIR) / "mossgrove"; }
// The shell and page alone, with a router whose key test always passes.
fs::path fixture() { return fs::path(MOSSGROVE_BUILD_DIR) / "tests" / "shell_fixture"; }

// Asks the session to set the window rectangle, then waits up to 10s until the page itself reports
// that inner size. A failed ASSERT here returns only from this helper, so the calling test carries
// on.
void resize(DesktopSession& s, int width, int height) {
  s.command("POST", "/window/rect", json{{"width", width}, {"height", height}});
  ASSERT_TRUE(s.wait_for("window.innerWidth === " + std::to_string(width) +
                             " && window.innerHeight === " + std::to_string(height),
                         10s));
}

TEST(PageWindow, WizardCardFitsEveryWindowSizeAndScrollsInsideNotThePage) {
  TempHome home;
  DesktopSession s({.program = program(), .home = home.path(), .env = {}, .attach = true});
  // The version logo appearing is taken as the sign that the setup wizard has rendered.
  ASSERT_TRUE(s.wait_for("!!document.querySelector('.setup-version-logo')"));
  // The script returns the card's edges as [left, top, right, bottom], the logo's bottom edge,
  // whether the document overflows in either direction, and the config panel's overflow-y.
  const std::string measure = R"JS(
    const c = document.querySelector('.setup-card').getBoundingClientRect();
    const logo = document.querySelector('.setup-version-logo').getBoundingClientRect();
    const config = getComputedStyle(document.querySelector('.setup-config'));
    return { card: [c.left, c.top, c.right, c.bottom], logoBottom: logo.bottom,
             pageScrolls: document.documentElement.scrollHeight > innerHeight ||
                          document.documentElement.scrollWidth > innerWidth,
             configScrolls: config.overflowY };)JS";

  auto wide = s.execute(measure);
  // At the default window size, the card measures exactly 760 by 640.
  EXPECT_EQ(wide["card"][2].get<double>() - wide["card"][0].get<double>(), 760);
  EXPECT_EQ(wide["card"][3].get<double>() - wide["card"][1].get<double>(), 640);

  // At 800x600 the card must lie fully inside the window, with the logo above the card's bottom.
  // The page must not scroll; the config panel scrolls instead (overflow-y auto).
  resize(s, 800, 600);
  auto small = s.execute(measure);
  EXPECT_GE(small["card"][0].get<double>(), 0) << small.dump();
  EXPECT_GE(small["card"][1].get<double>(), 0) << small.dump();
  EXPECT_LE(small["card"][2].get<double>(), 800) << small.dump();
  EXPECT_LE(small["card"][3].get<double>(), 600) << small.dump();
  EXPECT_LE(small["logoBottom"].get<double>(), small["card"][3].get<double>()) << small.dump();
  EXPECT_EQ(small["pageScrolls"], false) << small.dump();
  EXPECT_EQ(small["configScrolls"], "auto");
}

TEST(PageWindow, MessageFieldGrowsWithItsLinesUpTo120PixelsThenScrolls) {
  TempHome home;
  // Setup is complete, and beside this copy of the program there is no
  // gateway to start: the chat view shows on its own.
  fs::create_directories(home.path() / "install");
  fs::copy_file(program(), home.path() / "install/mossgrove");
  fs::create_directories(home.path() / ".mossgrove");
  // This config marks setup as complete, so once the program starts the chat view with its message
  // field shows.
  std::ofstream(home.path() / ".mossgrove/config.json")
      << R"({"provider": null, "gateway": {"port": null, "auth": {"token": "0123456789abcdef0123456789abcdef"}}, "setupCompletedAt": "2026-01-01T00:00:00Z"})";
  DesktopSession s({.program = home.path() / "install/mossgrove", .home = home.path(), .env = {}, .attach = true});
  ASSERT_TRUE(s.wait_for("!!document.querySelector('.message-input-field')"));

  // Sets the textarea through the prototype's value setter and then fires an input event, so the
  // page's input listener reacts as it would to typing. arguments[0] is the number of numbered
  // lines to join with newlines. Returns the field's height and whether its content overflows.
  auto field = [&](int lines) {
    return s.execute(R"JS(
      const field = document.querySelector('.message-input-field');
      const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
      set.call(field, Array.from({ length: arguments[0] }, (_, i) => '第 ' + (i + 1) + ' 行').join('\n'));
      field.dispatchEvent(new Event('input', { bubbles: true }));
      return { height: field.offsetHeight, scrolls: field.scrollHeight > field.clientHeight };)JS",
                     json::array({lines}));
  };
  auto one = field(1);
  auto three = field(3);
  auto many = field(12);
  // Three lines must be more than 30px taller than one, so the field grows line by line.
  EXPECT_GT(three["height"].get<int>(), one["height"].get<int>() + 30) << one.dump() << three.dump();
  EXPECT_EQ(three["scrolls"], false);
  // With 12 lines the height stops at 120px and the field scrolls internally.
  EXPECT_EQ(many["height"], 120);
  EXPECT_EQ(many["scrolls"], true);
  // Going back to one line shrinks the field to its first height.
  EXPECT_EQ(field(1)["height"], one["height"]);
}

// The element's box, the part of the window that every box around it leaves
// visible (scroll containers clip to their inside), and whether the element
// is the topmost one at its own centre.
const std::string kGeometry = R"JS(
  const e = document.querySelector(arguments[0]);
  if (!e) return null;
  const r = e.getBoundingClientRect();
  let v = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  for (let a = e.parentElement; a; a = a.parentElement) {
    if (getComputedStyle(a).overflow === 'visible') continue;
    const c = a.getBoundingClientRect();
    const left = c.left + a.clientLeft, top = c.top + a.clientTop;
    v = { left: Math.max(v.left, left), top: Math.max(v.top, top),
          right: Math.min(v.right, left + a.clientWidth), bottom: Math.min(v.bottom, top + a.clientHeight) };
  }
  const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  return { box: [r.left, r.top, r.right, r.bottom], visible: [v.left, v.top, v.right, v.bottom],
           topmost: !!hit && e.contains(hit) };)JS";

// A null result, such as from a selector that matches nothing, counts as not in view. Otherwise
// all four edges of the box must lie within the visible rectangle, give or take 0.5px for subpixel
// positions, and the element must be topmost at its centre.
bool in_view(const json& g) {
  if (!g.is_object()) return false;
  const auto& b = g["box"];
  const auto& v = g["visible"];
  return b[0].get<double>() >= v[0].get<double>() - 0.5 && b[1].get<double>() >= v[1].get<double>() - 0.5 &&
         b[2].get<double>() <= v[2].get<double>() + 0.5 && b[3].get<double>() <= v[3].get<double>() + 0.5 &&
         g["topmost"].get<bool>();
}

TEST(PageWindow, AfterASuccessfulKeyTestTheFinishButtonIsInViewAtEveryWindowSize) {
  TempHome home;
  DesktopSession s({.program = fixture(), .home = home.path(), .env = {}, .attach = true});
  ASSERT_TRUE(s.wait_for("!!document.querySelector('#api-key-input')"));
  // Polls every 100ms for up to 5s and stops as soon as the element is in view. The last geometry
  // measured is what a failure prints.
  auto expect_in_view = [&](const char* selector) {
    // The panel may scroll smoothly: give it a moment to settle.
    json geometry;
    auto deadline = Clock::now() + 5s;
    do {
      geometry = s.execute(kGeometry, json::array({selector}));
      if (in_view(geometry)) break;
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    EXPECT_TRUE(in_view(geometry)) << selector << " " << geometry.dump();
  };
  // The key field's element id is fetched once and reused for both window sizes, so the field must
  // stay the same element throughout.
  const std::string key = s.find_css("#api-key-input");
  for (auto [width, height] : {std::pair{800, 600}, std::pair{1200, 800}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    resize(s, width, height);
    // Each edit of the key clears the last verdict; the test runs anew.
    s.command("POST", "/element/" + key + "/value", json{{"text", "sk-"}});
    ASSERT_TRUE(s.wait_for("!document.querySelector('.btn-complete') && !document.querySelector('.btn-test').disabled", 10s));
    s.click(s.find_css(".btn-test"));
    ASSERT_TRUE(s.wait_for("!!document.querySelector('.btn-complete')", 10s));
    // After a successful test, both the finish button and the success message must be fully
    // visible.
    for (const char* selector : {".btn-complete", ".setup-success"}) expect_in_view(selector);
    // This router knows no save command: the finish fails, says why above
    // and can be pressed again.
    s.click(s.find_css(".btn-complete"));
    // Pressing finish must bring up the error message while keeping both the error and the finish
    // button in view.
    ASSERT_TRUE(s.wait_for("!!document.querySelector('.setup-error')", 10s));
    for (const char* selector : {".btn-complete", ".setup-error"}) expect_in_view(selector);
  }
}

TEST(PageWindow, AReplyBeginsAtTheTopOfItsBubbleWhateverItsFirstBlock) {
  TempHome home;
  DesktopSession s({.program = program(), .home = home.path(), .env = {}, .attach = true});
  ASSERT_TRUE(s.wait_for("!!document.querySelector('.setup-wizard')"));
  // A reply's markup as the Markdown view renders it: its blocks in groups.
  const std::vector<std::string> replies = {
      "<p>正文</p>",
      "<h1>标题</h1>\n<p>正文</p>",
      "<h2>标题</h2>\n<p>正文</p>",
      "<h3>标题</h3>\n<p>正文</p>",
      "<ul>\n<li>一</li>\n</ul>",
      "<ol>\n<li>一</li>\n</ol>",
      "<pre><code>let a = 1;\n</code></pre>",
      "<blockquote>\n<p>引用</p>\n</blockquote>",
      "<table><tbody><tr><td>格</td></tr></tbody></table>",
  };
  // Each reply is placed in a fixed, 400px-wide bubble at the top left of the page. The script
  // measures how far the first block sits below the markdown container's top, then removes the
  // bubble before the next one. An offset of 0 means no top margin pushes the first block down.
  auto offsets = s.execute(R"JS(
    return arguments[0].map((html) => {
      const bubble = document.createElement('div');
      bubble.className = 'message-bubble message-assistant';
      bubble.style.cssText = 'position: fixed; top: 0; left: 0; width: 400px';
      bubble.innerHTML = '<div class="message-markdown"><div class="message-markdown-group">' + html + '</div></div>';
      document.body.appendChild(bubble);
      const text = bubble.querySelector('.message-markdown').getBoundingClientRect().top;
      const offset = bubble.querySelector('.message-markdown-group').firstElementChild.getBoundingClientRect().top - text;
      bubble.remove();
      return offset;
    });)JS",
                           json::array({replies}));
  // One offset is expected for each reply; the dump shows what came back instead.
  ASSERT_EQ(offsets.size(), replies.size()) << offsets.dump();
  for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(offsets[i].get<double>(), 0) << replies[i];
}

TEST(PageWindow, QuotesTasksHeadingsRulesAndFootnotesLookAsOnGitHubInThePagesColours) {
  TempHome home;
  DesktopSession s({.program = program(), .home = home.path(), .env = {}, .attach = true});
  ASSERT_TRUE(s.wait_for("!!document.querySelector('.setup-wizard')"));
  // The markup the Markdown view renders for a quote in a quote, a task
  // list, headings of levels 5 and 6, a rule and a footnote.
  auto look = s.execute(R"JS(
    const bubble = document.createElement('div');
    bubble.className = 'message-bubble message-assistant';
    bubble.style.cssText = 'position: fixed; top: 0; left: 0; width: 400px';
    bubble.innerHTML = '<div class="message-markdown"><div class="message-markdown-group">' +
      '<p id="body">正文<sup><a href="#r-fn-1" id="r-fnref-1" data-footnote-ref aria-describedby="r-footnote-label">1</a></sup></p>\n' +
      '<blockquote>\n<p id="quote">引用</p>\n<blockquote>\n<p id="inner">内层</p>\n</blockquote>\n</blockquote>\n' +
      '<ul class="contains-task-list">\n<li class="task-list-item"><input type="checkbox" disabled> 任务</li>\n</ul>\n' +
      '<h5>五级</h5>\n<h6>六级</h6>\n<hr>\n' +
      '<section data-footnotes class="footnotes"><h2 class="sr-only" id="r-footnote-label">Footnotes</h2>\n' +
      '<ol>\n<li id="r-fn-1">\n<p>注 <a href="#r-fnref-1" data-footnote-backref>↩</a></p>\n</li>\n</ol>\n</section>' +
      '</div></div>';
    document.body.appendChild(bubble);
    const q = (sel) => bubble.querySelector(sel);
    const st = (sel) => getComputedStyle(q(sel));
    const out = {
      body: st('#body').fontSize, bodyColor: st('#body').color,
      quotes: ['blockquote', 'blockquote blockquote'].map((sel) => {
        const c = st(sel);
        return [c.borderLeftWidth, c.borderLeftStyle, c.borderLeftColor, c.color, c.marginLeft];
      }),
      innerColor: st('#inner').color,
      task: st('.task-list-item').listStyleType,
      headings: [st('h5').fontSize, st('h6').fontSize],
      rule: (() => { const c = st('hr'); return [c.borderTopWidth, c.borderTopColor, c.borderBottomWidth, c.borderLeftWidth, q('hr').offsetHeight]; })(),
      notes: (() => { const c = st('section'); return [c.fontSize, c.borderTopWidth, c.borderTopColor]; })(),
      label: [q('.sr-only').offsetWidth, q('.sr-only').offsetHeight],
    };
    bubble.remove();
    return out;)JS");
  // The body's 14px font size is the base for the em-based checks that follow.
  const std::string body = look["body"];
  EXPECT_EQ(body, "14px") << look.dump();
  // A quote has a 0.25em bar at its side and muted text; a quote in it too.
  for (auto& quote : look["quotes"]) {
    // 0.25em of 14px, which WebKit draws in whole pixels.
    EXPECT_NEAR(std::stod(quote[0].get<std::string>()), 3.5, 0.5) << look.dump();
    EXPECT_EQ(quote[1], "solid") << look.dump();
    EXPECT_EQ(quote[2], "rgb(203, 213, 225)") << look.dump();
    EXPECT_EQ(quote[3], "rgb(100, 116, 139)") << look.dump();
    // Neither the quote nor the quote nested in it has a left margin.
    EXPECT_EQ(quote[4], "0px") << look.dump();
  }
  EXPECT_EQ(look["innerColor"], "rgb(100, 116, 139)");
  // Items of a task list show no bullet, only their checkbox.
  EXPECT_EQ(look["task"], "none");
  // Level 5 and level 6 headings are never smaller than the 14px body text.
  for (auto& size : look["headings"]) EXPECT_GE(std::stod(size.get<std::string>()), 14.0) << look.dump();
  // The rule is drawn by its 1px top border alone, with no bottom or left border, so it is exactly
  // 1px tall.
  EXPECT_EQ(look["rule"], json({"1px", "rgb(203, 213, 225)", "0px", "0px", 1})) << look.dump();
  // The footnote section uses a font smaller than the body and is separated by a 1px top border.
  EXPECT_LT(std::stod(look["notes"][0].get<std::string>()), 14.0) << look.dump();
  EXPECT_EQ(look["notes"][1], "1px") << look.dump();
  // The sr-only heading keeps a 1x1 box: it is present for screen readers but not visible on
  // screen.
  EXPECT_EQ(look["label"], json({1, 1})) << look.dump();
}

TEST(PageWindow, TheWizardOpensWithTheFocusInTheKeyFieldSoTypingNeedsNoClick) {
  TempHome home;
  DesktopSession s({.program = fixture(), .home = home.path(), .env = {}, .attach = true});
  ASSERT_TRUE(s.wait_for("!!document.querySelector('#api-key-input')"));
  // On failure, the message shows the first 80 characters of whichever element holds the focus.
  EXPECT_TRUE(s.wait_for("document.activeElement === document.querySelector('#api-key-input')", 5s))
      << s.execute("return document.activeElement && document.activeElement.outerHTML.slice(0, 80)").dump();
  // Keys pressed with nothing clicked go wherever the focus is.
  json keys = json::array();
  // A keyDown and keyUp pair for each character is sent through the actions endpoint with no
  // element targeted, so the text lands wherever the focus already is.
  for (char c : std::string("sk-1")) {
    keys.push_back({{"type", "keyDown"}, {"value", std::string(1, c)}});
    keys.push_back({{"type", "keyUp"}, {"value", std::string(1, c)}});
  }
  s.command("POST", "/actions", json{{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
  EXPECT_EQ(s.execute("return document.querySelector('#api-key-input').value"), "sk-1");
  // The typed key alone is enough to enable the test button.
  EXPECT_TRUE(s.wait_for("!document.querySelector('.btn-test').disabled", 5s));
}

TEST(PageWindow, TheWizardHeaderKeepsItsBadgesTogetherBesideTheTitle) {
  TempHome home;
  DesktopSession s({.program = fixture(), .home = home.path(), .env = {}, .attach = true});
  ASSERT_TRUE(s.wait_for("!!document.querySelector('#api-key-input')"));
  s.command("POST", "/element/" + s.find_css("#api-key-input") + "/value", json{{"text", "sk-"}});
  ASSERT_TRUE(s.wait_for("!document.querySelector('.btn-test').disabled", 10s));
  s.click(s.find_css(".btn-test"));
  // A successful key test leaves exactly two badges in the config header.
  ASSERT_TRUE(s.wait_for("document.querySelectorAll('.config-header .config-badge').length === 2", 10s));
  for (auto [width, height] : {std::pair{800, 600}, std::pair{1280, 800}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    resize(s, width, height);
    // box() returns the left edge, the right edge and the vertical centre. The header's content
    // edges are taken inside its left and right padding.
    auto header = s.execute(R"JS(
      const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.right, (r.top + r.bottom) / 2]; };
      const header = document.querySelector('.config-header');
      const [enabled, connected] = header.querySelectorAll('.config-badge');
      const style = getComputedStyle(header);
      return { header: [header.getBoundingClientRect().left + parseFloat(style.paddingLeft),
                        header.getBoundingClientRect().right - parseFloat(style.paddingRight)],
               title: box(header.querySelector('h3')), enabled: box(enabled), connected: box(connected),
               texts: [enabled.textContent, connected.textContent] };)JS");
    EXPECT_EQ(header["texts"], json::array({"已开启", "已连接"}));
    const auto& title = header["title"];
    const auto& enabled = header["enabled"];
    const auto& connected = header["connected"];
    // The title at the left, the badges side by side at the right.
    EXPECT_EQ(title[0], header["header"][0]) << header.dump();
    // The title sits at the content box's left edge and the connected badge at its right edge.
    EXPECT_EQ(connected[1], header["header"][1]) << header.dump();
    // The gap between the two badges must be 4 to 12px, so they stay together. The enabled badge
    // starts after the title ends, and the two badges' centres line up within 0.5px.
    double between = connected[0].get<double>() - enabled[1].get<double>();
    EXPECT_GE(between, 4) << header.dump();
    EXPECT_LE(between, 12) << header.dump();
    EXPECT_GT(enabled[0].get<double>(), title[1].get<double>()) << header.dump();
    EXPECT_NEAR(enabled[2].get<double>(), connected[2].get<double>(), 0.5) << header.dump();
  }
}

}  // namespace
}  // namespace mossgrove::testing
