// The GTK 3 / WebKitGTK shell: window, web view, scheme handler, navigation
// policy, the transport of the bridge's texts and events, and the termination
// signals.
#include "shell/shell.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "bridge.h"
#include "log_facade.h"
#include "shell/rendering.h"

namespace mossgrove::shell {

namespace {

spdlog::logger& log() { return logging::logger("mossgrove_lib::shell"); }

const std::string kPagePrefix = std::string(kOrigin) + "/";

// The page loads only its own files and talks only to the sources it was
// allowed (its gateway), so nothing in a reply can make the window fetch
// from elsewhere. A ws: source admits http: to the same host and port too,
// so it names one port, never a wildcard.
std::string content_security_policy(const std::vector<std::string>& connect_sources) {
  std::string connect = "'self'";
  for (const auto& source : connect_sources) connect += " " + source;
  return "default-src 'self'; connect-src " + connect +
         "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

bool is_own_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.rfind(kPagePrefix, 0) == 0 || u == kOrigin;
}

// The only items of WebKit's menu that work in this window: copying, and
// editing in the message box. It never navigates (going back, forward,
// stopping or reloading would wipe the conversations, which live only in the
// page), opens no second window, downloads nothing and has no inspector. A
// link opens by a click, through the page's one link path.
bool works_here(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

// The page speaks Chinese; WebKit names its items in the system's language.
const char* item_label(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "复制";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD: return "复制链接地址";
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "剪切";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "粘贴";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: return "粘贴为纯文本";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return "删除";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "全选";
    default: return nullptr;
  }
}

// The keys that reload a page in a browser (F5, Ctrl+R, with or without
// Shift, and a keyboard's reload key), which must not here either.
bool reload_key(const GdkEventKey* key) {
  guint value = gdk_keyval_to_lower(key->keyval);
  return value == GDK_KEY_F5 || value == GDK_KEY_Reload || ((key->state & GDK_CONTROL_MASK) && value == GDK_KEY_r);
}

// Takes every other item out, and those WebKit shows greyed (pasting with
// nothing to paste), and the separators left at an end or doubled.
// Answers whether anything is left to show.
bool offered(WebKitContextMenuItem* item) {
  if (!works_here(webkit_context_menu_item_get_stock_action(item))) return false;
  GAction* action = webkit_context_menu_item_get_gaction(item);
  return !action || g_action_get_enabled(action);
}

bool keep_working_items(WebKitContextMenu* menu) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool after_item = false;
  for (GList* i = items; i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    bool separator = webkit_context_menu_item_is_separator(item);
    if (separator ? !after_item : !offered(item)) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    after_item = !separator;
    if (const char* label = item_label(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_insert(
          menu, webkit_context_menu_item_new_from_stock_action_with_label(
                    webkit_context_menu_item_get_stock_action(item), label),
          g_list_index(webkit_context_menu_get_items(menu), item));
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  if (GList* last = g_list_last(webkit_context_menu_get_items(menu));
      last && webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(last->data))) {
    webkit_context_menu_remove(menu, WEBKIT_CONTEXT_MENU_ITEM(last->data));
  }
  return webkit_context_menu_get_n_items(menu) > 0;
}

// A task handed to the main thread. GLib's queue locks with futexes that
// ThreadSanitizer cannot see; the release and acquire on `handed` show it the
// order that the queue already ensures: the task is built before it runs.
struct MainThreadTask {
  std::function<void()> fn;
  std::atomic<bool> handed{false};

  static MainThreadTask* take(gpointer data) {
    auto* task = static_cast<MainThreadTask*>(data);
    (void)task->handed.load(std::memory_order_acquire);
    return task;
  }
};

// Runs `fn` on the main thread: at once when called there, else queued.
// Never run on the calling thread when that is not the main one: once the
// event loop has ended nobody owns the main context, and running the task
// here would race the main thread's teardown of the windows. A task queued
// after the loop's end is not run at all; its page is gone.
void on_main_thread(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  auto* task = new MainThreadTask{std::move(fn)};
  task->handed.store(true, std::memory_order_release);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        MainThreadTask::take(data)->fn();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete MainThreadTask::take(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// A reference to the web view's reply to one script message, dropped on the
// main thread whichever thread lets go of it last.
using HeldReply = std::shared_ptr<WebKitScriptMessageReply>;

HeldReply hold(WebKitScriptMessageReply* reply) {
  return HeldReply(webkit_script_message_reply_ref(reply), [](WebKitScriptMessageReply* r) {
    on_main_thread([r] { webkit_script_message_reply_unref(r); });
  });
}

class ShellApp;

class Handle final : public AppHandle {
 public:
  explicit Handle(ShellApp& app) : app_(app) {}
  Result<std::filesystem::path> resource_dir() const override;
  Status emit(std::string_view event, const nlohmann::json& payload) override;

 private:
  ShellApp& app_;
};

}  // namespace

struct Builder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  InvokeHandler router;
  WindowEventHandler window_events;
};

namespace {

class ShellApp final : public App {
 public:
  ShellApp(Context context, Builder::Parts& parts)
      : context_(std::move(context)),
        parts_(parts),
        bridge_(context_.package.version, std::move(parts.plugins),
                [this](CommandCall&& call) { return parts_.router && parts_.router(*this, std::move(call)); }),
        handle_(std::make_shared<Handle>(*this)) {}

  ManagedState& state() override { return state_; }
  const Context& context() const override { return context_; }
  AppHandlePtr handle() override { return handle_; }
  Result<std::filesystem::path> resource_dir() const override { return executable_dir(); }

  // On the main thread, as every request of the page's scheme is.
  void allow_connections_to(std::string source) override {
    connect_sources_.push_back(std::move(source));
    policy_ = content_security_policy(connect_sources_);
  }

  Status emit(std::string_view event, const nlohmann::json& payload) override {
    // Once the event loop has ended no page is left to listen: a normal close,
    // not a failure worth a warning.
    if (!running_.load()) {
      log().debug("event {} not delivered: the application has ended", event);
      return {};
    }
    std::string script = Bridge::event_script(event, payload);
    on_main_thread([this, script = std::move(script)] {
      for (auto& [label, view] : views_) {
        // Events are for our own page only, never for whatever else a view shows.
        if (!is_own_page(webkit_web_view_get_uri(view))) continue;
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    });
    return {};
  }

  Status run() {
    if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialise GTK: no display");
    g_set_prgname(context_.package.package_name.c_str());
    g_set_application_name(context_.package.product_name.c_str());
    automation_ = [] {
      const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
      return server && *server;
    }();

    software_painting_ = choose_rendering_path();
    // The page keeps nothing between launches: no cache, storage or HSTS
    // files in the user's folders.
    web_context_ = webkit_web_context_new_ephemeral();
    // The page reaches only its own scheme and its gateway on the loopback: a
    // proxy of the environment (which a company machine often sets, without
    // the loopback in no_proxy) would only stand between them. The key check,
    // which goes to the provider, still honours it.
    webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(web_context_),
                                                           WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    webkit_web_context_register_uri_scheme(
        web_context_, kScheme,
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<ShellApp*>(self)->serve(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         static_cast<ShellApp*>(self)->automation_started(session);
                       }),
                       this);
    }

    content_ = webkit_user_content_manager_new();
    std::string bridge = bridge_.page_script();
    const char* allow[] = {"mossgrove://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageChannel, nullptr);
    const std::string received = std::string("script-message-with-reply-received::") + kMessageChannel;
    g_signal_connect(content_, received.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<ShellApp*>(self)->on_message(value, reply);
                       return TRUE;
                     }),
                     this);

    if (context_.windows.empty()) return fail("the application has no window");
    for (const auto& config : context_.windows) create_window(config);

    running_ = true;
    if (parts_.setup) {
      Status status = parts_.setup(*this);
      if (!status) {
        std::fprintf(stderr, "%s\n", status.error().c_str());
        std::fflush(nullptr);
        show_fatal_error(status.error());
        std::_Exit(101);
      }
    }
    gtk_main();
    running_ = false;
    return {};
  }

 private:
  // A desktop user never sees standard error: the reason start-up stopped is
  // also shown in a small dialog, in place of the window, until it is closed
  // (or a termination signal closes it).
  void show_fatal_error(const std::string& message) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) gtk_widget_hide(GTK_WIDGET(w->data));
    g_list_free(windows);
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s 无法启动",
                               context_.package.product_name.c_str());
    // In the window's language, not the system locale's "Close".
    gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), context_.package.product_name.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }

  void create_window(const WindowConfig& config) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
    const Icon& icon = context_.window_icon;
    if (icon.width > 0 && icon.rgba.size() == static_cast<size_t>(icon.width * icon.height * 4)) {
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The page is plain documents and small animations. Composited without a
    // GPU, every animation frame renders the whole window again (a core for
    // a pulsing dot); painted, only the changed pixels. A real GPU keeps
    // compositing.
    if (software_painting_) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", content_, "settings", settings,
                                              "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    // The minimum size belongs to the content area, not to the frame.
    gtk_widget_set_size_request(GTK_WIDGET(view), config.min_width, config.min_height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto* label = g_strdup(config.label.c_str());
    g_object_set_data_full(G_OBJECT(window), "mossgrove-label", label, g_free);
    g_signal_connect(view, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                                           WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                       return static_cast<ShellApp*>(self)->decide_policy(decision, type);
                     }),
                     this);
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return !keep_working_items(menu); }),
                     nullptr);
    // Before the view sees them, so that neither WebKit nor the page acts on them.
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer) -> gboolean {
                       return reload_key(key);
                     }),
                     nullptr);
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                       // A close asked for by the page (or by an automation
                       // session) goes the same way as the title bar's button.
                       if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v)); GTK_IS_WINDOW(top)) {
                         gtk_window_close(GTK_WINDOW(top));
                       }
                     }),
                     nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<ShellApp*>(self)->window_event(w, WindowEventKind::CloseRequested);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<ShellApp*>(self)->window_event(w, WindowEventKind::Resized);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<ShellApp*>(self)->window_event(w, WindowEventKind::Focused);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                       static_cast<ShellApp*>(self)->window_destroyed(w);
                     }),
                     this);

    views_.emplace(config.label, view);
    windows_.emplace(config.label, window);
    std::string page = config.page;
    while (!page.empty() && page.front() == '/') page.erase(0, 1);
    webkit_web_view_load_uri(view, (kPagePrefix + page).c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  void window_event(GtkWidget* window, WindowEventKind kind) {
    if (!parts_.window_events) return;
    Window w(*this, static_cast<const char*>(g_object_get_data(G_OBJECT(window), "mossgrove-label")));
    parts_.window_events(w, WindowEvent{kind});
  }

  void window_destroyed(GtkWidget* window) {
    window_event(window, WindowEventKind::Destroyed);
    std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "mossgrove-label"));
    views_.erase(label);
    windows_.erase(label);
    if (windows_.empty()) gtk_main_quit();
  }

  void automation_started(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, context_.package.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(context_.package.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       auto& views = static_cast<ShellApp*>(self)->views_;
                       // The one window is the session's browsing context; none is added.
                       return views.empty() ? nullptr : views.begin()->second;
                     }),
                     this);
  }

  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only our own pages load; there is never a second window. Inline frames
    // (about:srcdoc) are refused too: WebKitGTK does not say whether a
    // navigation is the main frame's, and the main frame must never get there.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Anything else goes nowhere: the page hands links meant for the system
    // browser to the link opener's command, not to the window.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  void serve(WebKitURISchemeRequest* request) {
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    std::string path = uri ? g_uri_get_path(uri) : "";
    if (uri) g_uri_unref(uri);
    if (path.empty() || path == "/") path = "/index.html";
    const Asset* asset = host == "localhost" ? context_.assets.find(path) : nullptr;
    int status = 200;
    std::string body;
    std::string type;
    if (asset) {
      auto data = decompress(*asset);
      if (data) {
        body = std::move(data.value());
        type = content_type_for(path);
      } else {
        log().error("{}", data.error());
        status = 500;
      }
    } else {
      status = 404;
    }
    if (status != 200) {
      body = status == 404 ? "Not Found" : "Internal Server Error";
      type = "text/plain; charset=utf-8";
    }
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status,
                                          status == 200 ? nullptr : status == 404 ? "Not Found" : "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", policy_.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // One call from the page, handed to the bridge with what only the web view knows.
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::string text;
    if (jsc_value_is_string(value)) {
      char* chars = jsc_value_to_string(value);
      text = chars ? chars : "";
      g_free(chars);
    }
    bool own_page = false;
    for (auto& [label, view] : views_) own_page = own_page || is_own_page(webkit_web_view_get_uri(view));
    bridge_.handle(text, own_page, [held = hold(reply)](std::string answer) {
      on_main_thread([held, answer = std::move(answer)] {
        // One context for every reply: making and dropping a JavaScript context
        // per reply crashed the whole program after a few refused calls in a
        // row ("pas panic: deallocation did fail").
        static JSCContext* const context = jsc_context_new();
        JSCValue* value = jsc_value_new_string(context, answer.c_str());
        webkit_script_message_reply_return_value(held.get(), value);
        g_object_unref(value);
      });
    });
  }

  friend class Handle;

  Context context_;
  Builder::Parts& parts_;
  Bridge bridge_;
  std::shared_ptr<Handle> handle_;
  ManagedState state_;
  std::atomic<bool> running_{false};
  std::vector<std::string> connect_sources_;
  std::string policy_ = content_security_policy(connect_sources_);
  bool automation_ = false;
  WebKitWebContext* web_context_ = nullptr;
  bool software_painting_ = false;
  WebKitUserContentManager* content_ = nullptr;
  std::map<std::string, WebKitWebView*> views_;
  std::map<std::string, GtkWidget*> windows_;
};

Result<std::filesystem::path> Handle::resource_dir() const { return app_.resource_dir(); }
Status Handle::emit(std::string_view event, const nlohmann::json& payload) { return app_.emit(event, payload); }

}  // namespace

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->router = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_events = std::move(handler);
  return *this;
}

Status Builder::run(Context context) {
  // The application lives as long as the process: worker threads may still
  // hold its handle after the loop has ended.
  auto* app = new ShellApp(std::move(context), *parts_);
  return app->run();
}

void close_windows_on_termination_signals(std::function<void(std::string_view)> notice) {
  struct Watch {
    int number;
    std::function<void(std::string_view)> notice;
  };
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        number,
        [](gpointer data) -> gboolean {
          auto* watch = static_cast<Watch*>(data);
          if (watch->notice) watch->notice(sigabbrev_np(watch->number));
          GList* windows = gtk_window_list_toplevels();
          for (GList* w = windows; w; w = w->next) {
            if (gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_TOPLEVEL) gtk_window_close(GTK_WINDOW(w->data));
          }
          g_list_free(windows);
          return G_SOURCE_CONTINUE;
        },
        new Watch{number, notice});  // lives as long as the program
  }
}

Result<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("failed to resolve the executable's folder: " + ec.message());
  return exe.parent_path();
}

Result<Icon> load_icon_png(const std::uint8_t* data, std::size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  if (!loader) return fail("failed to decode the window icon: no PNG loader");
  bool ok = gdk_pixbuf_loader_write(loader, data, size, &error) && gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return fail("failed to decode the window icon: " + message);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(rgba, 32, 32, GDK_INTERP_BILINEAR);
  Icon icon;
  icon.width = 32;
  icon.height = 32;
  icon.rgba.resize(32 * 32 * 4);
  const guint8* pixels = gdk_pixbuf_read_pixels(scaled);
  int stride = gdk_pixbuf_get_rowstride(scaled);
  for (int y = 0; y < 32; ++y) std::memcpy(icon.rgba.data() + y * 32 * 4, pixels + y * stride, 32 * 4);
  g_object_unref(scaled);
  g_object_unref(rgba);
  g_object_unref(loader);
  return icon;
}

}  // namespace mossgrove::shell
