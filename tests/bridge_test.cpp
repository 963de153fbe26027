// The bridge without a window: caller check, call envelope, routing to the
// router and the plug-in table, and exactly one reply per call.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge.h"

namespace mossgrove {
namespace {

using nlohmann::json;

// Every reply text the bridge sent, in order, from whichever thread.
class Replies {
 public:
  // Returns a Send callback that appends each reply under the mutex, because a kept call can be
  // answered from another thread; all() parses every stored text as JSON.
  Bridge::Send sink() {
    return [this](std::string text) {
      std::lock_guard hold(mutex_);
      texts_.push_back(std::move(text));
    };
  }
  std::vector<json> all() const {
    std::lock_guard hold(mutex_);
    std::vector<json> out;
    for (const auto& text : texts_) out.push_back(json::parse(text));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Echoes the command and arguments it was called with.
class Recorder final : public Plugin {
 public:
  std::string name() const override { return "recorder"; }
  void invoke(const std::string& command, const json& args, CommandCall call) override {
    call.resolve({{"command", command}, {"args", args}});
  }
};

// Bridge built with version "0.2.0", the Recorder plug-in and route as its router; route returns
// false for names it does not handle, and the cases expect those to be answered with "command ...
// not found".
struct Fixture {
  std::optional<CommandCall> kept;
  Bridge bridge;

  Fixture() : bridge("0.2.0", plugins(), [this](CommandCall&& call) { return route(std::move(call)); }) {}

  static std::vector<std::unique_ptr<Plugin>> plugins() {
    std::vector<std::unique_ptr<Plugin>> out;
    out.push_back(std::make_unique<Recorder>());
    return out;
  }

  bool route(CommandCall&& call) {
    const auto& name = call.name();
    if (name == "echo") {
      call.resolve(call.args());
    } else if (name == "fail") {
      call.reject(call.args().value("message", ""));
    } else if (name == "twice") {
      call.resolve("first");
      call.resolve("second");
      call.reject("third");
    } else if (name == "bytes") {
      // Turns the integers in args.bytes into raw chars; with ok they go to resolve_encoded as an
      // already-encoded JSON string, otherwise they are the rejection text, so both paths can
      // carry bytes that are not UTF-8.
      std::string bytes;
      for (int b : call.args().value("bytes", std::vector<int>{})) bytes += static_cast<char>(b);
      if (call.args().value("ok", false)) call.resolve_encoded("\"" + bytes + "\""); else call.reject(bytes);
    } else if (name == "keep") {
      kept.emplace(std::move(call));
    } else if (name == "drop") {
      // Taken, never answered.
    } else {
      return false;
    }
    return true;
  }

  std::string message(const std::string& command, const json& args) const {
    return json{{"token", bridge.token()}, {"command", command}, {"args", args}}.dump();
  }

  // The replies to one call, as the page would see them.
  std::vector<json> call(const std::string& text, bool own_page = true) {
    // A fresh Replies per call keeps only this call's texts, which are read as soon as handle
    // returns.
    Replies replies;
    bridge.handle(text, own_page, replies.sink());
    return replies.all();
  }
};

// Expected reply shapes: ok and value for a resolved call, ok false and error for a rejected or
// refused one.
json ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
json err(std::string text) { return {{"ok", false}, {"error", std::move(text)}}; }

TEST(Bridge, RoutesCommandsAndPluginCallsAndRejectsUnknownNamesOnce) {
  Fixture f;
  // Echoed args mix non-ASCII text, quotes, a backslash, a closing script tag, mixed list items
  // and an empty object, and must come back unchanged.
  json nested = {{"text", "你好, \"quoted\" \\ </script>"}, {"list", {1, 2.5, nullptr, true}}, {"empty", json::object()}};
  struct Case {
    std::string command;
    json args;
    json reply;
  } cases[] = {
      {"echo", nested, ok(nested)},
      {"echo", nullptr, ok(json::object())},
      {"fail", {{"message", "failed to write identity: 磁盘已满"}}, err("failed to write identity: 磁盘已满")},
      {"fail", {{"message", ""}}, err("")},
      {"twice", json::object(), ok("first")},
      {"drop", json::object(), err("the command ended without an answer")},
      {"nope", json::object(), err("command nope not found")},
      {"Echo", json::object(), err("command Echo not found")},
      // Bytes that are not UTF-8 (a Latin-1 "ö") still answer the call.
      {"bytes", {{"bytes", {47, 106, 0xf6, 114, 103, 0xff}}}, err("/j\uFFFDrg\uFFFD")},
      {"bytes", {{"ok", true}, {"bytes", {47, 0xf6}}}, err("the command's answer is not valid UTF-8")},
      {"plugin:app|version", json::object(), ok("0.2.0")},
      {"plugin:app|other", json::object(), err("command plugin:app|other not found")},
      {"plugin:recorder|note", {{"a", 1}}, ok({{"command", "note"}, {"args", {{"a", 1}}}})},
      {"plugin:recorder", json::object(), ok({{"command", ""}, {"args", json::object()}})},
      {"plugin:nothing|x", json::object(), err("command plugin:nothing|x not found")},
      // Plug-in calls never reach the router, nor router names the plug-ins.
      {"plugin:echo|echo", json::object(), err("command plugin:echo|echo not found")},
  };
  // Each call must produce exactly one reply. Names match exactly, so Echo is unknown. Null args
  // reach the router as an empty object. plugin:<name>|<command> goes to the plug-in table, where
  // the built-in app plug-in answers version with the bridge's version, and a name without | calls
  // the plug-in with an empty command.
  for (const auto& c : cases) {
    EXPECT_EQ(f.call(f.message(c.command, c.args)), std::vector<json>{c.reply}) << c.command << " " << c.args.dump();
  }
}

// The caller check comes first: a false own_page, a missing or wrong token, a non-object text or
// an empty text all get the same foreign refusal, even when the text is not valid JSON. Only with
// the right token from the own page is bad JSON, such as a lone surrogate or a non-string command,
// reported as malformed.
TEST(Bridge, RefusesCallersWithoutTheTokenAndCallsThatAreNotJson) {
  Fixture f;
  const json foreign = err("command refused: the caller is not the application's page");
  // The token dumped as a JSON string literal, quotes included, so it can be spliced into
  // hand-written texts.
  const std::string token = json(f.bridge.token()).dump();
  struct Case {
    std::string text;
    bool own_page;
    json reply;
  } cases[] = {
      {f.message("echo", {{"x", 1}}), false, foreign},
      {R"({"command":"echo","args":{}})", true, foreign},
      {R"({"token":"x","command":"echo","args":{}})", true, foreign},
      // A guessed token is a foreign caller whether or not the text is JSON.
      {R"({"token":"x","command":"echo","args":"\uD800"})", true, foreign},
      {R"({"token":)" + token + "}", false, foreign},
      {"[" + token + "]", true, foreign},
      {"", true, foreign},
      // From our page, a text that is not JSON is refused as malformed,
      // named by its command when that could be read.
      {R"({"token":)" + token + R"(,"command":"echo","args":{"text":"a\uD800b"}})", true,
       err("command echo refused: the call is not valid JSON")},
      {R"({"token":)" + token + R"(,"args":{"text":"a\uD800b"}})", true,
       err("command refused: the call is not valid JSON")},
      {R"({"token":)" + token + R"(,"command":7})", true, err("command refused: the call is not valid JSON")},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call(c.text, c.own_page), std::vector<json>{c.reply}) << c.text;
  // The bridge goes on answering after any refusal.
  EXPECT_EQ(f.call(f.message("echo", {{"after", true}})), std::vector<json>{ok({{"after", true}})});
}

TEST(Bridge, AnswersACallKeptForLaterExactlyOnceFromAnotherThread) {
  Fixture f;
  Replies replies;
  f.bridge.handle(f.message("keep", {{"n", 1}}), true, replies.sink());
  ASSERT_TRUE(f.kept);
  EXPECT_TRUE(replies.all().empty());
  // The call is moved into the worker, which resolves and then rejects; only the resolve may reach
  // the page.
  std::thread worker([call = std::move(*f.kept)]() mutable {
    call.resolve(call.args());
    call.reject("late");
  });
  // Destroying the moved-from call must add no "ended without an answer" reply, since the expected
  // replies hold only the worker's one.
  f.kept.reset();
  worker.join();
  EXPECT_EQ(replies.all(), std::vector<json>{ok({{"n", 1}})});
}

TEST(Bridge, EachRunHasItsOwnTokenAndThePageScriptCarriesIt) {
  Fixture a;
  Fixture b;
  // Tokens are 64 characters long and differ between two bridges, and the page script is exactly
  // bridge_script of this bridge's token.
  EXPECT_EQ(a.bridge.token().size(), 64u);
  EXPECT_NE(a.bridge.token(), b.bridge.token());
  // The other run's token is a foreign caller here.
  EXPECT_EQ(a.call(b.message("echo", json::object())),
            std::vector<json>{err("command refused: the caller is not the application's page")});

  EXPECT_EQ(a.bridge.page_script(), bridge_script(a.bridge.token()));
}

TEST(Bridge, TheScriptCarriesItsTokenAsAQuotedText) {
  auto script = bridge_script("abc\"def");
  // The token is embedded as an escaped string literal, the script posts to the WebKit message
  // handler named mossgrove, and no TOKEN placeholder is left.
  EXPECT_NE(script.find("const token = \"abc\\\"def\";"), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers[\"mossgrove\"]"), std::string::npos);
  EXPECT_EQ(script.find("TOKEN"), std::string::npos);
}

TEST(Bridge, ReplyTextsKeepTheValueAndReplaceBadBytesInErrors) {
  // A value text is copied verbatim, keeping key order b before a; invalid bytes in an error text
  // become U+FFFD, while invalid bytes in a value turn the reply into an error.
  EXPECT_EQ(encode_reply(true, R"({"b":1,"a":2})"), R"({"ok":true,"value":{"b":1,"a":2}})");
  EXPECT_EQ(json::parse(encode_reply(false, "bad \xff byte")), err("bad \uFFFD byte"));
  EXPECT_EQ(json::parse(encode_reply(true, "\"\xf6\"")), err("the command's answer is not valid UTF-8"));
}

}  // namespace
}  // namespace mossgrove
