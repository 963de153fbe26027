// The link opener's address rule and the hand-over to the system.
#include "shell/link_opener.h"

#include <algorithm>
#include <string_view>

#include <gio/gio.h>

#include <nlohmann/json.hpp>

namespace mossgrove::shell {

namespace {

// ASCII-only and independent of the locale, unlike std::tolower.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class LinkOpener final : public Plugin {
 public:
  std::string name() const override { return "opener"; }

  void invoke(const std::string& command, const nlohmann::json& args, CommandCall call) override {
    if (command != "open_url") {
      call.reject_not_found();
      return;
    }
    // A missing, non-object or non-string argument is refused with the same message.
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
      call.reject("invalid args `url` for command `plugin:opener|open_url`: expected a string");
      return;
    }
    std::string url = args["url"];
    if (!is_openable_url(url)) {
      call.reject("not allowed to open " + url);
      return;
    }
    // Schemes are case-insensitive; the system's handlers are looked up by
    // the lower-case one.
    auto colon = url.find(':');
    // The scheme ends at the first colon, and is_openable_url has already ensured one exists,
    // since every allowed prefix contains a colon.
    std::transform(url.begin(), url.begin() + colon, url.begin(), ascii_lower);
    Status status = open(url);
    if (status) call.resolve(nullptr); else call.reject(status.error());
  }

 private:
  static Status open(const std::string& url) {
    GError* error = nullptr;
    // The GError's message is copied into the failure text before the error is freed.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return fail("failed to open " + url + ": " + message);
    }
    return {};
  }
};

}  // namespace

bool is_openable_url(const std::string& url) {
  for (std::string_view prefix : {"http://", "https://", "mailto:"}) {
    if (url.size() > prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), url.begin(), [](char p, char c) { return p == ascii_lower(c); })) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<Plugin> make_link_opener() { return std::make_unique<LinkOpener>(); }

}  // namespace mossgrove::shell
