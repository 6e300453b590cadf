#include "platform/shell_gtk.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/crypto.h"
#include "platform/page_host.h"

namespace ost::shell {

namespace embedded {
// shell_gtk_bridge.js, carried in the executable.
std::span<const EmbeddedFile> bridgeScript();
}  // namespace embedded

namespace {

constexpr std::string_view kScheme = "ostrevan";
constexpr std::string_view kOrigin = "ostrevan://app/";

// The only code the window runs in the page after it has loaded: fixed
// bodies whose arguments (an id, a flag, names and JSON text) arrive as data.
// (WebKit passes no booleans: `ok` is 1 or 0.)
constexpr const char* kAnswerBody =
    "const shell = window.__ostrevanShell; if (shell) shell.answer(id, ok === 1, text);";
constexpr const char* kEventBody = "const shell = window.__ostrevanShell; if (shell) shell.event(name, text);";

// GVariant strings must be valid UTF-8 without NUL; file names in errors
// need not be.
std::string validUtf8(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c == '\0') {
      s += "\xEF\xBF\xBD";
    } else {
      s += c;
    }
  }
  if (g_utf8_validate(s.data(), gssize(s.size()), nullptr)) return s;
  gchar* valid = g_utf8_make_valid(s.data(), gssize(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// A folder chooser's answer, awaited by the thread that asked.
struct FolderAsk {
  bool done = false;
  std::string path;
};

}  // namespace

struct GtkShell::Core : std::enable_shared_from_this<Core> {
  GtkShell* self = nullptr;
  Options opts;
  Context ctx = Context::Background().WithCancel();

  std::mutex mu;
  std::condition_variable answered;  // a folder ask is done
  bool open = false;                 // the window exists; work may be posted
  std::vector<std::shared_ptr<FolderAsk>> asks;

  // Known only to the bridge script of this run's top frame, which sends it
  // with every call: a message without it came from another frame or from
  // the page's own scripts posting past the bridge.
  std::string key;

  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Counts the documents the view has shown: an answer meant for an earlier
  // one would settle a call of the same id in the new one.
  unsigned document = 0;

  void finishAsk(const std::shared_ptr<FolderAsk>& ask, std::string path) {
    {
      std::lock_guard lock(mu);
      if (ask->done) return;
      ask->done = true;
      ask->path = std::move(path);
    }
    answered.notify_all();
  }
};

namespace {

using Core = GtkShell::Core;

// Runs `fn` on the GTK main thread while the window exists; dropped once it
// has closed. Work posted from any thread runs in the order it was posted.
void post(const std::shared_ptr<Core>& core, std::function<void(Core&)> fn) {
  {
    std::lock_guard lock(core->mu);
    if (!core->open) return;
  }
  struct Task {
    std::shared_ptr<Core> core;
    std::function<void(Core&)> fn;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Task*>(p);
        if (t->core->window) t->fn(*t->core);
        return G_SOURCE_REMOVE;
      },
      new Task{core, std::move(fn)}, [](gpointer p) { delete static_cast<Task*>(p); });
}

void scriptDone(GObject* view, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  // A page that is loading or gone has no one to tell; nothing to do.
  if (v) g_object_unref(v);
  g_clear_error(&err);
}

void runInPage(Core& c, const char* body, GVariant* args) {
  webkit_web_view_call_async_javascript_function(c.view, body, -1, args, nullptr, nullptr, nullptr, scriptDone,
                                                 nullptr);
}

void deliverAnswer(Core& c, int id, bool ok, const std::string& text) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "id", g_variant_new_int32(id));
  g_variant_builder_add(&b, "{sv}", "ok", g_variant_new_int32(ok ? 1 : 0));
  g_variant_builder_add(&b, "{sv}", "text", g_variant_new_string(validUtf8(text).c_str()));
  runInPage(c, kAnswerBody, g_variant_builder_end(&b));
}

void deliverEvent(Core& c, const std::string& name, const std::string& argJson) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(validUtf8(name).c_str()));
  g_variant_builder_add(&b, "{sv}", "text", g_variant_new_string(validUtf8(argJson).c_str()));
  runInPage(c, kEventBody, g_variant_builder_end(&b));
}

std::optional<std::string> stringProperty(JSCValue* obj, const char* name) {
  JSCValue* p = jsc_value_object_get_property(obj, name);
  std::optional<std::string> out;
  if (p && jsc_value_is_string(p)) {
    char* s = jsc_value_to_string(p);
    out = s;
    g_free(s);
  }
  if (p) g_object_unref(p);
  return out;
}

std::optional<int> idProperty(JSCValue* obj) {
  JSCValue* p = jsc_value_object_get_property(obj, "id");
  std::optional<int> out;
  if (p && jsc_value_is_number(p)) out = jsc_value_to_int32(p);
  if (p) g_object_unref(p);
  return out;
}

// Whether a message comes from the bridge of the page's own document: the
// view shows the page, and the message carries the key that only the script
// injected into the top frame holds. Every frame sees the message handler;
// WebKit tells the handler nothing of the frame that posted.
bool fromPage(Core& c, JSCValue* msg) {
  const char* uri = webkit_web_view_get_uri(c.view);
  if (!uri || !std::string_view(uri).starts_with(kOrigin)) return false;
  std::optional<std::string> key = stringProperty(msg, "key");
  return key && sameKey(*key, c.key);
}

// A call from the page: {id, method, args, key}, args being a JSON array's
// text. Anything else gets no answer and reaches no method.
void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  if (!c.view) return;
  JSCValue* msg = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(msg) || !fromPage(c, msg)) return;
  std::optional<int> id = idProperty(msg);
  if (!id) return;  // nothing to answer to
  std::shared_ptr<Core> core = c.shared_from_this();
  Reply reply = [core, id = *id, document = c.document](bool ok, std::string text) {
    post(core, [id, document, ok, text = std::move(text)](Core& c) {
      if (c.document == document) deliverAnswer(c, id, ok, text);
    });
  };
  std::optional<std::string> method = stringProperty(msg, "method");
  std::optional<std::string> args = stringProperty(msg, "args");
  if (!method || !args) {
    reply(false, "the call is malformed: it needs a method name and its arguments as JSON text");
    return;
  }
  c.opts.call(std::move(*method), std::move(*args), std::move(reply));
}

void onSchemeRequest(WebKitURISchemeRequest* req, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(req);
  const EmbeddedFile* file = findPageFile(c.opts.page, kOrigin, uri);
  static const char kNotFound[] = "not found";
  const void* bytes = file ? static_cast<const void*>(file->bytes.data()) : kNotFound;
  gint64 size = file ? gint64(file->bytes.size()) : gint64(sizeof kNotFound - 1);
  GInputStream* in = g_memory_input_stream_new_from_data(bytes, size, nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, size);
  const char* type = file ? mimeOf(file->name) : "text/plain";
  webkit_uri_scheme_response_set_status(resp, file ? 200 : 404, file ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(resp, type);
  // The same type as a header, which is what the page's own requests see.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string contentType = file ? contentTypeOf(file->name) : "text/plain; charset=utf-8";
  soup_message_headers_replace(headers, "Content-Type", contentType.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Content-Security-Policy", kPagePolicy);
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
}

// The view stays on the embedded page: other addresses are not followed and
// no new windows open.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && std::string_view(uri).starts_with(kOrigin)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Core*>(data)->document++;
}

gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// The page asked to close (window.close(), or a WebDriver client).
void onViewClose(WebKitWebView*, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  if (c.window) gtk_widget_destroy(c.window);
}

void onWindowDestroyed(GtkWidget*, gpointer data) {
  Core& c = *static_cast<Core*>(data);
  std::vector<std::shared_ptr<FolderAsk>> asks;
  {
    std::lock_guard lock(c.mu);
    c.open = false;
    asks.swap(c.asks);
  }
  for (const auto& ask : asks) c.finishAsk(ask, "");
  c.ctx.cancel();
  c.view = nullptr;
  c.window = nullptr;
  gtk_main_quit();
}

WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer data) {
  return static_cast<Core*>(data)->view;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_get_prgname());
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), data);
}

GdkPixbuf* pixbufOf(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

void setIcons(GtkWindow* window, const std::vector<std::span<const unsigned char>>& icons) {
  GList* list = nullptr;
  for (const auto& png : icons) {
    if (GdkPixbuf* p = pixbufOf(png)) list = g_list_append(list, p);
  }
  if (!list) return;
  gtk_window_set_default_icon_list(list);
  gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

void setBackground(GtkWidget* window, WebKitWebView* view, const std::array<std::uint8_t, 4>& rgba) {
  const GdkRGBA color{rgba[0] / 255.0, rgba[1] / 255.0, rgba[2] / 255.0, rgba[3] / 255.0};
  webkit_web_view_set_background_color(view, &color);
  gchar* css = gdk_rgba_to_string(&color);
  std::string rule = std::string("window { background-color: ") + css + "; }";
  g_free(css);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The user script: the bridge's page side called with the method names and
// the run's key (URL-safe Base64, nothing to escape).
std::string bridgeSource(const std::vector<std::string>& methods, const std::string& key) {
  std::string src;
  for (const EmbeddedFile& f : embedded::bridgeScript()) {
    if (f.name == "shell_gtk_bridge.js") src.assign(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
  }
  return src + "(" + methodList(methods) + ", \"" + key + "\");\n";
}

WebKitWebView* makeView(Core& c, WebKitWebContext* context) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::ostrevan", G_CALLBACK(onMessage), &c);
  webkit_user_content_manager_register_script_message_handler(content, "ostrevan");
  const std::string origin(kOrigin);
  const std::string pattern = origin + "*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridgeSource(c.opts.methods, c.key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            gboolean(c.opts.automation), nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &c);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &c);
  g_signal_connect(view, "context-menu", G_CALLBACK(noContextMenu), &c);
  g_signal_connect(view, "close", G_CALLBACK(onViewClose), &c);
  return view;
}

Error noDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!wayland || !*wayland)) {
    return Error::New("cannot open the launcher window: no display (DISPLAY and WAYLAND_DISPLAY are not set)");
  }
  const char* name = gdk_get_display_arg_name();
  if (!name) name = x && *x ? x : wayland;
  return Error::New("cannot open the launcher window: cannot connect to the display " + quote(name));
}

}  // namespace

GtkShell::GtkShell() : core_(std::make_shared<Core>()) { core_->self = this; }

GtkShell::~GtkShell() = default;

Error GtkShell::run(const Options& opts) {
  if (core_->window || core_->ctx.done()) return Error::New("the window has already run");
  if (!gtk_init_check(nullptr, nullptr)) return noDisplay();
  // WebKit serves its inspector to anyone on the machine when these are
  // set; the page has no developer tools. WebKitWebDriver needs the first.
  if (!opts.automation) g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  Core& c = *core_;
  c.opts = opts;
  std::string key;
  if (Error err = randomBytes(32, key)) return Error::New("cannot open the launcher window: " + err.text());
  c.key = base64URLEncode(key);
  g_set_application_name(opts.title.c_str());

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), onSchemeRequest, &c, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        std::string(kScheme).c_str());
  if (opts.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), &c);
  }

  c.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(c.window);
  gtk_window_set_title(window, opts.title.c_str());
  gtk_window_set_resizable(window, opts.resizable);
  gtk_window_set_default_size(window, opts.width, opts.height);
  setIcons(window, opts.icons);

  c.view = makeView(c, context);
  g_object_unref(context);  // the view keeps it
  // A window that cannot be resized takes the size its content asks for.
  gtk_widget_set_size_request(GTK_WIDGET(c.view), opts.width, opts.height);
  setBackground(c.window, c.view, opts.background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(c.view));
  g_signal_connect(c.window, "destroy", G_CALLBACK(onWindowDestroyed), &c);

  webkit_web_view_load_uri(c.view, (std::string(kOrigin) + opts.start).c_str());
  gtk_widget_show_all(c.window);
  {
    std::lock_guard lock(c.mu);
    c.open = true;
  }

  std::thread startup;
  if (opts.startup) {
    std::shared_ptr<Core> core = core_;
    startup = std::thread([core] { core->opts.startup(*core->self, core->ctx); });
  }
  gtk_main();
  if (startup.joinable()) startup.join();
  return {};
}

void GtkShell::emit(const std::string& event, const std::string& argJson) {
  post(core_, [event, argJson](Core& c) { deliverEvent(c, event, argJson); });
}

void GtkShell::openURL(const std::string& url) {
  post(core_, [url](Core& c) { gtk_show_uri_on_window(GTK_WINDOW(c.window), url.c_str(), GDK_CURRENT_TIME, nullptr); });
}

std::string GtkShell::chooseFolder(const std::string& start, const std::string& title) {
  // The dialog needs the main thread, which would be waiting for itself.
  if (g_main_context_is_owner(g_main_context_default())) return "";
  std::shared_ptr<Core> core = core_;
  auto ask = std::make_shared<FolderAsk>();
  {
    std::lock_guard lock(core->mu);
    if (!core->open) return "";
    core->asks.push_back(ask);
  }
  post(core, [ask, start, title](Core& c) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(c.window),
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
    // Opens at the nearest folder that exists.
    std::error_code ec;
    for (std::filesystem::path p = start; !p.empty(); p = p.parent_path()) {
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), p.c_str());
        break;
      }
      if (p == p.parent_path()) break;
    }
    struct Pending {
      std::shared_ptr<Core> core;
      std::shared_ptr<FolderAsk> ask;
    };
    auto* pending = new Pending{c.shared_from_this(), ask};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
          auto* pd = static_cast<Pending*>(p);
          std::string path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = name;
              g_free(name);
            }
          }
          pd->core->finishAsk(pd->ask, path);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending,
        [](gpointer p, GClosure*) {
          // The dialog is gone: an ask still open counts as cancelled.
          auto* pd = static_cast<Pending*>(p);
          pd->core->finishAsk(pd->ask, "");
          delete pd;
        },
        GConnectFlags(0));
    gtk_widget_show(dialog);
  });

  std::unique_lock lock(core->mu);
  core->answered.wait(lock, [&] { return ask->done; });
  std::erase(core->asks, ask);
  return ask->path;
}

void GtkShell::hide() {
  post(core_, [](Core& c) { gtk_widget_hide(c.window); });
}

void GtkShell::show() {
  post(core_, [](Core& c) {
    gtk_widget_show(c.window);
    gtk_window_present(GTK_WINDOW(c.window));
  });
}

void GtkShell::quit() {
  post(core_, [](Core& c) { gtk_widget_destroy(c.window); });
}

}  // namespace ost::shell
