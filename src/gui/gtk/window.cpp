/*
 * Builds the one window with its WebKit view and joins the page to the program. The page's files
 * come through serve_scheme; its messages enter at handle_message, which sends plugin names to
 * run_facility after the grant check and other names to the command router. Answers and events go
 * back through the main thread's queue, so their order is kept. create() must set up the web
 * context and content manager before the view, and connect the handlers before it loads the page.
 * Signal handlers hold a raw pointer to Impl, which therefore stays at one heap address until the
 * window is destroyed.
 */
#include "gui/gtk/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "gui/downloads.h"
#include "gui/grants.h"
#include "gui/gtk/dialogs.h"
#include "gui/gtk/facilities.h"
#include "gui/gtk/main_thread.h"
#include "gui/tray_icon.h"
#include "os/file.h"
#include "os/paths.h"

namespace zentrix::gui::gtk {

namespace {

// The page's own files only; data: for inline images and fonts; the daemon APIs of this
// and other servers over http(s); fonts and their stylesheets from a font service.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' https:; "
    "img-src 'self' data: blob:; font-src 'self' data: https:; connect-src 'self' http: https:; "
    "object-src 'none'; frame-src 'self'; base-uri 'self'; form-action 'self'";

bool is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  return text.starts_with(kPageEntry);
}

// The address must begin with kPageOrigin, which serve_scheme has checked. The origin followed by
// "/app.js?v=2#top" gives "/app.js"; the origin alone gives an empty path.
std::string path_of(const char* uri) {
  std::string_view text(uri);
  text.remove_prefix(kPageOrigin.size());
  if (const auto q = text.find_first_of("?#"); q != std::string_view::npos) text = text.substr(0, q);
  return std::string(text);
}

}  // namespace

// State shared by the callbacks. The window owns the view as its child, so no separate reference
// is kept for it, while `content` and `web_context` are references released in the destructor.
struct MainWindow::Impl {
  const AppContext* context = nullptr;
  BridgeRouter commands;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::uint64_t next_event = 1;
  // Posted work keeps its own copy, so the flag can still be read after Impl is gone; it is set
  // and read on the main thread and needs no lock.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  bool first_call_seen = false;

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void emit_now(const std::string& event, std::uint64_t id, const std::string& payload);

  // Numbers the event and queues it for the main thread in one step, so that the
  // numbers rise in the order the page receives them.
  void emit(std::string event, std::string payload) {
    // emit_mutex is held while post_to_main takes the queue's lock. That cannot deadlock, because
    // queued work runs with the queue's lock released and is never run inside post_to_main.
    std::lock_guard lock(emit_mutex);
    const auto id = next_event++;
    post_to_main([this, alive = alive, event = std::move(event), id, payload = std::move(payload)] {
      if (*alive) emit_now(event, id, payload);
    });
  }
  std::mutex emit_mutex;
};

namespace {

// Answers the page once: the reply object is kept until the answer comes from whatever
// thread, then used on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// The page receives a JSON text: {"ok":true,"value":5} for the answer "5", or
// {"ok":false,"error":"..."} with the plain error text. An empty or unparsable value becomes null,
// so the page still gets a well-formed envelope.
void answer(const std::shared_ptr<PendingReply>& pending, const BridgeAnswer& a) {
  nlohmann::json envelope = {{"ok", a.ok}};
  if (a.ok) {
    envelope["value"] = nlohmann::json::parse(a.json.empty() ? std::string("null") : a.json, nullptr, false);
    if (envelope["value"].is_discarded()) envelope["value"] = nullptr;
  } else {
    envelope["error"] = a.json;
  }
  const std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
}

}  // namespace

void MainWindow::Impl::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The bridge answers only the window's own page; a frame or a page from anywhere else
  // cannot get there (navigation is refused), and this catches what might.
  if (!is_page_uri(webkit_web_view_get_uri(view))) return;
  // The text may be null for a value without a JSON form; an empty string then fails to parse, and
  // the message is dropped by the object test.
  gchar* json_text = jsc_value_to_json(value, 0);
  const auto message = nlohmann::json::parse(json_text != nullptr ? json_text : "", nullptr, false);
  g_free(json_text);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number() || !message.contains("cmd") ||
      !message["cmd"].is_string()) {
    return;  // not the bridge's message: dropped unanswered
  }
  std::string name = message["cmd"].get<std::string>();
  if (!first_call_seen) {
    first_call_seen = true;
    log::get("")->info("The page is up: its first call is {}", name);
  }
  const auto args_it = message.find("args");
  std::string args = args_it == message.end() ? "{}" : args_it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // Takes references to the reply and its context, since WebKit's handler returns before the
  // answer is made; the deleter gives them back when the last holder goes.
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
      [](PendingReply* p) {
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->context);
        delete p;
      });
  // Shared by all copies of the reply function. exchange() returns the old value, so the first
  // answer gets false and goes on, and later ones, from whatever thread, are dropped.
  auto once = std::make_shared<std::atomic<bool>>(false);
  BridgeReply reply_fn = [pending, once](BridgeAnswer a) {
    if (once->exchange(true)) return;
    // Queued even when already on the main thread: an event emitted before this answer is then
    // delivered first.
    post_to_main([pending, a = std::move(a)] { answer(pending, a); });
  };

  if (!name.starts_with(kPluginPrefix)) {
    if (commands) {
      commands(std::move(name), std::move(args), std::move(reply_fn));
    } else {
      reply_fn({false, "Command " + name + " not found"});
    }
    return;
  }
  // run_facility makes no grant check of its own, so this one must come before it.
  if (!check_grant(name, context->window.label, true)) {
    reply_fn({false, acl_refusal(name)});
    return;
  }
  // The host lives only until run_facility returns; work that finishes later must copy what it
  // needs, as the dialog callbacks do with the reply.
  FacilityHost host{GTK_WINDOW(window), view, context,
                    [this](std::string event, std::string payload) { emit(std::move(event), std::move(payload)); }};
  run_facility(host, name, args, std::move(reply_fn));
}

// Runs on the main thread. The three values travel as named arguments of the function, not pasted
// into the script, so quotes or line ends in a payload cannot change the code that runs.
void MainWindow::Impl::emit_now(const std::string& event, std::uint64_t id, const std::string& payload) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  // While the page has not defined the receiving function the event is dropped; no result is
  // waited for.
  webkit_web_view_call_async_javascript_function(
      view, "if (window.__ZENTRIX_EVENT__) window.__ZENTRIX_EVENT__(event, id, payload);", -1,
      g_variant_builder_end(&builder), nullptr, "zentrix://localhost/__bridge__", nullptr, nullptr, nullptr);
}

namespace {

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* impl = static_cast<MainWindow::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The character after the origin must be a slash, or a longer host name that merely begins with
  // the same letters would pass. The origin with nothing after it is accepted too.
  if (!std::string_view(uri).starts_with(kPageOrigin) ||
      (std::string_view(uri).size() > kPageOrigin.size() && uri[kPageOrigin.size()] != '/')) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto asset = serve_asset(*impl->context->assets, path_of(uri));
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", asset.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  // The stream does not copy the bytes. The string is tied to the stream as object data and
  // deleted with it, so the stream's own destroy function has nothing to do; freeing there too
  // would delete twice.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()),
                                                            [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "zentrix-bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  if (asset->content_type == "text/html") soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes over the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the decision to WebKit. A response decision is no navigation decision, so it must
  // leave before the cast below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Links with target "_blank" and window.open: the desktop's browser, mail or phone
    // program, never a second window.
    if (uri != nullptr) open_in_default_handler(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_page_uri(uri) || (uri != nullptr && std::string_view(uri) == "about:blank")) {
    webkit_policy_decision_use(decision);
  } else {
    log::get("")->warn("Navigation refused: {}", uri != nullptr ? uri : "");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// A new view the page asks for (window.open) is never made: its address goes where a
// link with target "_blank" goes.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && *uri != '\0') open_in_default_handler(uri);
  return nullptr;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  // Prompts and leave-page questions go back to WebKit's own handling.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // The box is answered after this handler has returned; the reference keeps the dialog until
  // then, and the page's script waits until it is closed.
  webkit_script_dialog_ref(dialog);
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  show_message_dialog(GTK_WINDOW(toplevel), "Zelv Zentrix", webkit_script_dialog_get_message(dialog),
                      MessageKind::info, type == WEBKIT_SCRIPT_DIALOG_ALERT ? MessageButtons::ok : MessageButtons::ok_cancel,
                      [dialog, type](bool ok) {
                        // The result must be set before the close, and only a confirm dialog has
                        // one.
                        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, ok);
                        webkit_script_dialog_close(dialog);
                        webkit_script_dialog_unref(dialog);
                      });
  return TRUE;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const auto folder = os::user_downloads_dir();
  // TRUE means the destination is settled here; with no usable folder the download is cancelled
  // rather than left to a default place.
  if (!folder || !os::create_dirs(*folder)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  const auto target = unused_download_path(*folder, suggested != nullptr ? suggested : "");
  gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
  // If a file of that name appears after unused_download_path has chosen it, the download fails
  // instead of replacing it.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

// "0.12.11" as the three numbers a WebDriver reports as the browser's version.
std::array<guint64, 3> version_numbers(std::string_view version) {
  std::array<guint64, 3> numbers{};
  // from_chars stops at the first non-digit, so "0.12.11" yields 0, 12 and 11. Reading ends at the
  // first part that is missing or not followed by a dot: "1.2-rc" gives 1, 2, 0.
  for (auto& n : numbers) {
    const auto [at, ec] = std::from_chars(version.data(), version.data() + version.size(), n);
    if (ec != std::errc()) break;
    version.remove_prefix(static_cast<std::size_t>(at - version.data()));
    if (!version.starts_with('.')) break;
    version.remove_prefix(1);
  }
  return numbers;
}

// A WebDriver session drives the one window's view: it is handed over when the session
// asks for a browsing context, never a second window.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto* impl = static_cast<MainWindow::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(impl->context->product_name).c_str());
  const auto [major, minor, micro] = version_numbers(impl->context->version);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // impl->view is read when a session starts, not when create() connects the handler, which
  // happens before the view exists.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer view) -> WebKitWebView* {
                     return WEBKIT_WEB_VIEW(view);
                   }),
                   impl->view);
  log::get("")->info("WebDriver session started");
}

// The caller owns the returned reference; null when the picture cannot be decoded.
GdkPixbuf* window_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  const auto png = tray_base_png();
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf and drops it when released below, hence a reference of our own.
    if (icon != nullptr) g_object_ref(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

}  // namespace

std::unique_ptr<MainWindow> MainWindow::create(WindowOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->context = options.context;
  impl->commands = std::move(options.commands);
  const auto& settings = options.context->window;

  // The profile holds the page's local storage, where it keeps API keys of other servers.
  (void)os::create_dirs(options.profile_dir, 0700);
  (void)os::set_mode(options.profile_dir, 0700);
  const auto data = options.profile_dir / "data";
  const auto cache = options.profile_dir / "cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  impl->web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(impl->web_context, std::string(kPageScheme).c_str(), serve_scheme, impl.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
  g_signal_connect(impl->web_context, "download-started", G_CALLBACK(on_download_started), nullptr);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
    g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }

  impl->content = webkit_user_content_manager_new();
  const char* allow[] = {"zentrix://localhost/*", nullptr};
  // The bridge script runs before the page's own scripts, in the top frame only and only on the
  // page's address.
  WebKitUserScript* script =
      webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(impl->content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content, "zentrix", nullptr);
  // The part after "::" must be the name the handler was registered under, or no message arrives.
  g_signal_connect(impl->content, "script-message-with-reply-received::zentrix",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->handle_message(value, reply);
                     // TRUE tells WebKit that the reply is taken care of, even when it is given
                     // later.
                     return TRUE;
                   }),
                   impl.get());

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(web_settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(web_settings, FALSE);
  // The context, the content manager and the automation flag can be set only at construction, so
  // all go into this one call.
  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context,
                                            "user-content-manager", impl->content, "settings", web_settings,
                                            "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(web_settings);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // Under a WebDriver the page's alert and confirm boxes stay with WebKit, where the
  // driver reads and answers them.
  if (!options.automation) g_signal_connect(impl->view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(impl->view, "create", G_CALLBACK(on_create), nullptr);
  // Nothing is dropped onto the page: a dropped file would hand the page its contents or
  // a file: address, and the page takes files only through the open dialog.
  gtk_drag_dest_unset(GTK_WIDGET(impl->view));

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl->window);
  const std::string title(settings.title);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  GdkGeometry hints{};
  hints.min_width = settings.min_width;
  hints.min_height = settings.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, settings.resizable);
  gtk_window_set_decorated(window, settings.decorations);
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  // Closing hides: the program lives on in the tray until its Quit.
  g_signal_connect(impl->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     // TRUE stops GTK's default handling, which would destroy the window and the
                     // view with it.
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  // The title follows the page's.
  g_signal_connect(impl->view, "notify::title", G_CALLBACK(+[](GObject* view, GParamSpec*, gpointer w) {
                     const char* page_title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
                     if (page_title != nullptr && *page_title != '\0') gtk_window_set_title(GTK_WINDOW(w), page_title);
                   }),
                   impl->window);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  gtk_widget_show(GTK_WIDGET(impl->view));
  // Realizing creates the GdkWindow without showing it: the page loads in a hidden window until
  // show() is called, and state queries already have a GdkWindow to ask.
  gtk_widget_realize(impl->window);
  webkit_web_view_load_uri(impl->view, std::string(kPageEntry).c_str());
  return std::unique_ptr<MainWindow>(new MainWindow(std::move(impl)));
}

MainWindow::MainWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The flag goes first, so events still queued do not touch the freed Impl. Destroying the window
// drops the view, and then the two remaining references are released.
MainWindow::~MainWindow() {
  *impl_->alive = false;
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  if (impl_->content != nullptr) g_object_unref(impl_->content);
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
}

// Showing alone does not bring back a minimized window, hence the deiconify; present then raises
// it and asks for the focus.
void MainWindow::show() {
  GtkWindow* window = GTK_WINDOW(impl_->window);
  gtk_widget_show(impl_->window);
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

void MainWindow::hide() { gtk_widget_hide(impl_->window); }

// A minimized window still counts as visible.
bool MainWindow::visible() const { return gtk_widget_get_visible(impl_->window); }

// May be called from any thread; payload_json is passed on as text, not parsed.
void MainWindow::emit(std::string event, std::string payload_json) { impl_->emit(std::move(event), std::move(payload_json)); }

// Both pointers are borrowed and valid while this object lives.
GtkWindow* MainWindow::window() const { return GTK_WINDOW(impl_->window); }
WebKitWebView* MainWindow::view() const { return impl_->view; }

}  // namespace zentrix::gui::gtk
