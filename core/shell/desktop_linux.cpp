/*
 * Runs the desktop program on Linux: a GTK window whose WebKit view shows the embedded interface,
 * with a tray icon and native dialogs around it. build_desktop registers the application and
 * yields a null handle when another instance runs; otherwise run_desktop enters the GTK loop,
 * whose first activation creates the window. Page messages go through the dispatcher and return as
 * JSON text, while application events are pushed into the page by script. Work from other threads
 * comes back through post_to_main. At the end the media server stops first, then the application
 * shuts down, both while the Desktop still exists.
 */
#include "shell/desktop_linux.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "djt/settings.hpp"
#include "platform/cloud_settings.hpp"
#include "platform/login_item.hpp"
#include "shell/asset_file.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/content_policy.hpp"
#include "shell/dispatcher.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/media_server.hpp"
#include "shell/shell_commands.hpp"
#include "shell/tray_linux.hpp"
#include "shell/window_size.hpp"

namespace djt::shell {
namespace {

// The page reaches this handler as window.webkit.messageHandlers.djt, so the name is part of the
// contract with the interface's script.
constexpr const char* bridge_handler = "djt";
constexpr const char* tray_id = "dj-tarsel-background";
// Wanted sizes only; create_window passes both pairs through fit_work_area before use.
constexpr int initial_width = 1512, initial_height = 945, min_width = 960, min_height = 680;

// Runs `job` on the GTK main thread, from any thread.
void post_to_main(std::function<void()> job) {
  // GLib carries just a pointer, so the callable moves to the heap and the destroy notify below
  // frees it after the run. On the thread that owns the main context the job may run at once,
  // before post_to_main returns, so callers must not count on a delay.
  auto* boxed = new std::function<void()>(std::move(job));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // The job runs once; any other value would call it again.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The application's icon: the brand's violet-to-pink tile with "DJ".
cairo_surface_t* draw_icon(int size) {
  // The caller owns the returned surface and must destroy it. The measures scale with size: at 128
  // the corner radius is 28.16 and the font size 58.88.
  auto* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  auto* cr = cairo_create(surface);
  const double s = size, r = s * 0.22;
  cairo_new_sub_path(cr);
  // Four quarter arcs, clockwise from the top right corner. Cairo joins each arc to the end of the
  // one before with a straight line, which draws the sides.
  cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  auto* gradient = cairo_pattern_create_linear(0, 0, s, s);
  cairo_pattern_add_color_stop_rgb(gradient, 0, 0xa9 / 255.0, 0x63 / 255.0, 0xe8 / 255.0);
  cairo_pattern_add_color_stop_rgb(gradient, 1, 0xe4 / 255.0, 0x5b / 255.0, 0xad / 255.0);
  cairo_set_source(cr, gradient);
  cairo_fill(cr);
  cairo_pattern_destroy(gradient);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, s * 0.46);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, "DJ", &ext);
  // Extents are measured from the text origin on the baseline, so the bearings are subtracted to
  // centre the visible letters and not their origin.
  cairo_move_to(cr, (s - ext.width) / 2 - ext.x_bearing, (s - ext.height) / 2 - ext.y_bearing);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_show_text(cr, "DJ");
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

// Converts the drawn icon to the tray's format: rows without padding, four bytes a pixel in the
// order alpha, red, green, blue. Cairo instead stores each pixel as one 32-bit word in the
// machine's byte order with colours premultiplied by alpha, so both are undone pixel by pixel.
TrayPixmap icon_pixmap(int size) {
  auto* surface = draw_icon(size);
  TrayPixmap pixmap{size, {}};
  const auto* data = cairo_image_surface_get_data(surface);
  // Cairo may pad its rows, so a row's start is taken from the stride and not from size * 4.
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      std::uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      const std::uint8_t a = px >> 24;
      auto channel = [&](int shift) -> std::uint8_t {
        const unsigned v = (px >> shift) & 0xff;
        // With alpha 128 a stored 64 becomes 64 * 255 / 128 = 127. Alpha 0 has no colour to
        // restore and would divide by zero.
        return a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, v * 255u / a));  // un-premultiplied
      };
      pixmap.argb.insert(pixmap.argb.end(), {a, channel(16), channel(8), channel(0)});
    }
  }
  cairo_surface_destroy(surface);
  return pixmap;
}

// A GInputStream over one byte range of an opened file, read with pread.
struct RangeStream {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent.
  GInputStream parent;
  // Owned, and deleted in range_stream_finalize. It is a raw pointer because GObject allocates the
  // instance as plain memory and runs no C++ constructor or destructor.
  OpenAsset* file;
  // File position of the next byte to read; it grows as left shrinks.
  std::uint64_t offset;
  std::uint64_t left;
};
// Adds nothing to the parent's class record, but G_DEFINE_TYPE needs a type of this name.
struct RangeStreamClass {
  GInputStreamClass parent_class;
};
// Generates range_stream_get_type and range_stream_parent_class, and expects range_stream_init and
// range_stream_class_init under exactly these names.
G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)

gssize range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<RangeStream*>(stream);
  // The cap at left is what ends the stream at the end of its range: with 10 bytes left, a request
  // for 4096 reads 10, and the next call returns 0, which GIO takes as the end.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, self->left));
  if (want == 0) return 0;
  auto got = self->file->read(self->offset, want);
  if (!got) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, got.error().c_str());
    return -1;
  }
  std::memcpy(buffer, got->data(), got->size());
  // Moves on by what was really read, so after a short read the next call continues at the right
  // byte.
  self->offset += got->size();
  self->left -= got->size();
  return static_cast<gssize>(got->size());
}

// Runs when the last reference to the stream goes, so the opened file lives as long as something
// can still read from it. The parent's finalize comes last, because the instance must not be
// touched after it.
void range_stream_finalize(GObject* object) {
  delete reinterpret_cast<RangeStream*>(object)->file;
  G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

// Puts the overrides into the class record. Asynchronous reads are left to GInputStream's
// defaults, which call read_fn on a worker thread, so range_stream_read must not touch GTK.
void range_stream_class_init(RangeStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = range_stream_read;
  G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
}

// Leaves a fresh instance as an empty stream: with left at 0 a read returns before it would use
// the null file.
void range_stream_init(RangeStream* self) {
  self->file = nullptr;
  self->offset = 0;
  self->left = 0;
}

// Takes over the opened file and returns a stream whose one reference belongs to the caller.
// Offset and length are used as given, so the range has to be worked out against the file's size
// beforehand.
GInputStream* range_stream_new(OpenAsset file, std::uint64_t offset, std::uint64_t length) {
  auto* self = static_cast<RangeStream*>(g_object_new(range_stream_get_type(), nullptr));
  self->file = new OpenAsset(std::move(file));
  self->offset = offset;
  self->left = length;
  return G_INPUT_STREAM(self);
}

// Answers a scheme request with a plain text body and an HTTP status. The text is copied because
// WebKit reads the stream after this call has returned; g_free releases the copy. The response
// holds its own reference to the stream, so both local references can be dropped.
void finish_with_error(WebKitURISchemeRequest* request, int status, const std::string& text) {
  auto* stream = g_memory_input_stream_new_from_data(g_strdup(text.c_str()), static_cast<gssize>(text.size()), g_free);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// The program's one window with everything around it. Lives on the GTK main thread.
class Desktop final : public WindowHost, public DialogHost {
 public:
  // Takes over the caller's reference to gtk_app, which the destructor releases. Members are
  // initialised in the order they are declared, so facilities_ is complete before dispatcher_
  // receives its address. The window does not exist yet; the first activation creates it.
  Desktop(Application& app, const DesktopOptions& options, GtkApplication* gtk_app)
      : app_(app), options_(options), gtk_app_(gtk_app), facilities_(app.context(), this),
        dispatcher_(app.context(), app.commands(), post_to_main, &facilities_) {
    app_.attach_window(this);
  }

  // Withdraws this host and its event callback from the application before any member is
  // destroyed, then ends the current page's session.
  ~Desktop() override {
    app_.attach_window(nullptr);
    app_.events().detach(listener_);
    facilities_.end_session(generation_);
    g_object_unref(gtk_app_);
  }

  // Blocks until the application is told to quit. The handlers are lambdas without captures
  // because GLib needs plain function pointers; the object travels as user data instead.
  int run() {
    g_signal_connect(gtk_app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<Desktop*>(self)->on_activate();
                     }),
                     this);
    // Only a program name is handed over, so GApplication does not parse the real command line and
    // goes straight to activation.
    char* argv0[] = {const_cast<char*>(settings::package_name), nullptr};
    const int status = g_application_run(G_APPLICATION(gtk_app_), 1, argv0);
    // While the blocking pool still runs: its reads in flight resume through the server.
    if (media_) media_->stop();
    return status;
  }

  Application& app() noexcept { return app_; }

  // WindowHost
  [[nodiscard]] bool has_main_window() const override { return window_ != nullptr; }
  [[nodiscard]] bool has_tray_icon() const override { return tray_ != nullptr; }
  // Without a tray icon this and the two setters below do nothing and still succeed.
  Expected<void> set_badge(std::optional<std::uint32_t> count) override {
    if (tray_) tray_->set_badge(count);
    return {};
  }
  Expected<void> set_tray_title(std::optional<std::string> title) override {
    if (tray_) tray_->set_title(std::move(title));
    return {};
  }
  Expected<void> set_tray_tooltip(const std::string& tooltip) override {
    if (tray_) tray_->set_tooltip(tooltip);
    return {};
  }
  // Captures just the application pointer and may be called from any thread. Quitting only ends
  // the loop; the orderly shutdown follows in run_desktop.
  void request_quit() override {
    post_to_main([app = gtk_app_] { g_application_quit(G_APPLICATION(app)); });
  }

  // DialogHost
  void open(const OpenDialogOptions& options, std::function<void(std::vector<std::string>)> done) override;
  void confirm(const ConfirmOptions& options, std::function<void(bool)> done) override;

 private:
  void on_activate();
  void create_window();
  void setup_step();
  void export_automation();
  void show_window();
  void deliver_event(const std::string& name, const Json& payload);
  void on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void serve_app(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);

  // Not owned; it must outlive this object, whose destructor still uses it.
  Application& app_;
  DesktopOptions options_;
  // Owned: the reference taken over in the constructor.
  GtkApplication* gtk_app_;
  Facilities facilities_;
  Dispatcher dispatcher_;
  // Set once in create_window and kept while closing merely hides it, so non-null means that the
  // first activation has happened.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Tray> tray_;
  int listener_ = 0;
  std::uintptr_t generation_ = 1;  // the page's session for the facilities; a reload starts another
  // Built in create_window once the media server's origin is known; serve_app then sends it with
  // the assets it finds.
  std::string csp_;
  std::unique_ptr<MediaServer> media_;  // null when it could not listen: media then cannot play
};

// GApplication activates at start and again when a second launch passes its activation on, so only
// the first call builds anything. create_window has to come first: the automation object runs its
// scripts in view_, and a tray click can show only a window that exists.
void Desktop::on_activate() {
  if (window_ != nullptr) {
    // Another launch asked for the window (the stand-in for a click on the dock icon).
    show_window();
    return;
  }
  create_window();
  setup_step();
  export_automation();
}

// Covers a window that was hidden by closing, one that is minimised and one that lies behind
// others. Before the window exists it does nothing.
void Desktop::show_window() {
  if (window_ == nullptr) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

// Order matters here. The media server starts first because its origin goes into the policy, the
// schemes and the bridge handler are registered before the view is made, and the page is loaded
// near the end, so that its first request finds all of them in place.
void Desktop::create_window() {
  // The web view's media framework cannot read the asset scheme, so media comes over loopback.
  auto media = MediaServer::start(app_.context().asset_scope, app_.runtime().blocking(),
                                  std::string(app_scheme) + "://app");
  if (media) {
    media_ = std::move(*media);
    // The callback keeps a bare pointer to the server; media_ owns it and is not assigned again.
    facilities_.set_media_url([server = media_.get()](const std::filesystem::path& path) { return server->url_for(path); });
  } else {
    std::fprintf(stderr, "dj-tarsel: no media server, local files will not play: %s\n", media.error().c_str());
  }
  // Without a media server the origin is empty, and the policy then names no loopback source for
  // media.
  csp_ = content_security_policy(cloud_settings().url, settings::musicbrainz_base, media_ ? media_->origin() : "");
  auto* icon_surface = draw_icon(128);
  GdkPixbuf* icon = gdk_pixbuf_get_from_surface(icon_surface, 0, 0, 128, 128);
  // The pixbuf holds its own copy of the pixels, so the surface can go at once.
  cairo_surface_destroy(icon_surface);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  const auto& folders = app_.context().folders;
  const auto data_dir = (folders.data / "webview").string();
  const auto cache_dir = (folders.cache / "webview").string();
  auto* manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                  cache_dir.c_str(), nullptr);
  auto* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The handlers get this as plain user data without a destroy notify, since the context does not
  // own the Desktop.
  webkit_web_context_register_uri_scheme(
      context, app_scheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Desktop*>(self)->serve_app(request); }, this,
      nullptr);
  webkit_web_context_register_uri_scheme(
      context, asset_scheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Desktop*>(self)->serve_asset(request); }, this,
      nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {app_scheme, asset_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

  auto* content = webkit_user_content_manager_new();
  // The detail behind "::" must equal the name registered below. Connecting before registering
  // means that no message can arrive without a receiver.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + bridge_handler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<Desktop*>(self)->on_bridge_message(value, reply);
                     // TRUE tells WebKit that the reply is taken care of, even if it is given only
                     // later.
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler, nullptr);

  // The dock plays what the member pressed ▶ on, after the bridge's answers have come back,
  // by which time the web view no longer counts the press as a gesture. The view only ever
  // shows the embedded interface, so nothing else could start sound.
  auto* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The context, content manager and policies can be set only while the view is constructed. The
  // view takes its own references, so the local ones are dropped right after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(context);
  g_object_unref(content);
  auto* web_settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_media_playback_requires_user_gesture(web_settings, FALSE);
  // For developers: the inspector and the page's console on standard output.
  const bool devtools = g_getenv("DJT_DEVTOOLS") != nullptr;
  webkit_settings_set_enable_developer_extras(web_settings, devtools);
  webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, devtools);
  webkit_settings_set_javascript_can_access_clipboard(web_settings, TRUE);

  // The page stays on the embedded interface; web links open in the member's browser.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     // FALSE leaves a decision to WebKit's default handling; decisions about
                     // responses take that way.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     auto* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     const std::string own = std::string(app_scheme) + "://app/";
                     if (uri != nullptr && std::string_view(uri).starts_with(own) &&
                         type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
                       return FALSE;
                     // The gesture test keeps script in the page from opening the browser by
                     // itself.
                     if (uri != nullptr && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://")) &&
                         webkit_navigation_action_is_user_gesture(action))
                       g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
                     // Reached by whatever was not let through above, including a link just handed
                     // to the browser, which must not load in the view as well. An interface
                     // address asking for a new window ends here too.
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  // A reload is a new page: the old page's watches end with it.
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<Desktop*>(data);
                     // Commit is the moment the new document replaces the old one. The session is
                     // ended before the count goes up, so the number ended is the old page's: the
                     // very first load ends session 1 and runs as session 2.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     self->facilities_.end_session(self->generation_);
                     ++self->generation_;
                   }),
                   this);

  window_ = GTK_WINDOW(gtk_application_window_new(gtk_app_));
  gtk_window_set_title(window_, settings::product_name);
  // Never larger than the work area of the screen it opens on (a laptop's 1366×768 included).
  WindowSize area{0, 0};
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // GDK may know no primary monitor, as under Wayland; the first one then stands in. If there is
    // none at all, area stays 0 by 0.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
      GdkRectangle work{};
      gdk_monitor_get_workarea(monitor, &work);
      area = {work.width, work.height};
    }
  }
  const auto first = fit_work_area({initial_width, initial_height}, area);
  // The minimum goes through the same fitting as the first size, so that it is limited by the work
  // area in the same way.
  const auto least = fit_work_area({min_width, min_height}, area);
  gtk_window_set_default_size(window_, first.width, first.height);
  GdkGeometry geometry{};
  geometry.min_width = least.width;
  geometry.min_height = least.height;
  // Only the two minimum fields are read, because the mask names nothing else.
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Closing only hides: the interface, its timers and the bridge go on.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(widget);
                     // TRUE stops GTK's own handling, which would destroy the window and leave
                     // window_ and view_ pointing at freed widgets.
                     return TRUE;
                   }),
                   nullptr);

  // Name and payload are copied into the job, because delivery happens on the main thread and
  // possibly after the event's sender has gone on.
  listener_ = app_.events().attach([this](const std::string& name, const Json& payload) {
    post_to_main([this, name, payload] { deliver_event(name, payload); });
  });
  // The view needs its own show call: show_window shows the window widget, and GTK does not extend
  // that to its children. The page loads even while the window stays hidden.
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, (std::string(app_scheme) + "://app/index.html").c_str());
  // Started by the login item: the window exists but is never mapped until asked for.
  if (!options_.autostart) show_window();
}

// For end-to-end tests only (DJT_AUTOMATION=1): runs a script in the page, as the page's own
// code, and answers its JSON result over the session bus.
constexpr const char* automation_xml = R"xml(<node>
  <interface name="com.djtarsel.desktop.Automation">
    <method name="Evaluate"><arg name="body" type="s" direction="in"/><arg name="json" type="s" direction="out"/></method>
  </interface>
</node>)xml";

void Desktop::export_automation() {
  // g_strcmp0 accepts the null of an unset variable, so without the exact value "1" nothing is
  // exported.
  if (g_strcmp0(g_getenv("DJT_AUTOMATION"), "1") != 0) return;
  auto* connection = g_application_get_dbus_connection(G_APPLICATION(gtk_app_));
  if (connection == nullptr) return;
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(automation_xml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Desktop*>(data);
        const char* body = nullptr;
        // "&s" borrows the string from parameters, so body is not freed here.
        g_variant_get(parameters, "(&s)", &body);
        // The invocation rides along as user data and is answered once in the callback, with an
        // error or with the result. Either answer also uses up its reference, so it must not be
        // touched afterwards.
        webkit_web_view_call_async_javascript_function(
            self->view_, body, -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
              auto* invocation = static_cast<GDBusMethodInvocation*>(data);
              GError* error = nullptr;
              JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
              if (value == nullptr) {
                g_dbus_method_invocation_return_error_literal(invocation, G_IO_ERROR, G_IO_ERROR_FAILED,
                                                              error != nullptr ? error->message : "script failed");
                g_clear_error(&error);
                return;
              }
              // undefined has no JSON form and is answered as null, as is a value that cannot be
              // converted.
              char* json = jsc_value_is_undefined(value) ? g_strdup("null") : jsc_value_to_json(value, 0);
              g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", json != nullptr ? json : "null"));
              g_free(json);
              g_object_unref(value);
            },
            invocation);
      },
      nullptr, nullptr, {}};
  g_dbus_connection_register_object(connection, "/com/djtarsel/desktop/Automation", info->interfaces[0], &vtable, this,
                                    nullptr, nullptr);
}

void Desktop::setup_step() {
  apply_autostart_default(app_.context().folders,
                          login_item_program(app_.context().folders, current_executable()));
  // Until this line has_tray_icon answers false. The click callback may capture this because the
  // same object owns the tray.
  tray_ = std::make_unique<Tray>(tray_id, resting_tooltip, icon_pixmap(32), [this] { show_window(); });
  tray_->start();
  // The launch argument itself was honoured when the window was created (never mapped).
}

void Desktop::deliver_event(const std::string& name, const Json& payload) {
  if (view_ == nullptr) return;
  // The event is dumped twice: once to JSON text, then that text as a JSON string, so that it
  // arrives in the script as a quoted literal. {"a":1} becomes "{\"a\":1}", and the page gets text
  // it still has to parse.
  const auto text = dump_json(Json(dump_json(event_message(name, payload))));
  // The test in front of the call drops the event quietly when the page has not defined its
  // receiver, for instance while it is still loading.
  const auto script = "window.__djtBridgeDeliver && window.__djtBridgeDeliver(" + text + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Desktop::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The answer may come long after this handler has returned, so the script context and the reply
  // are both kept by reference until the posted job has used them. Hence answer has to be called
  // exactly once for a message: without a call the page's promise stays open, and a second call
  // would use released objects.
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto answer = [context, reply](Json message) {
    // The JSON is written out on the calling thread; the script objects are touched only in the
    // job on the main thread.
    post_to_main([context, reply, text = dump_json(message)] {
      JSCValue* result = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  if (!jsc_value_is_string(value)) {
    answer(answer_error(nullptr, "invalid request: not a JSON object"));
    return;
  }
  char* text = jsc_value_to_string(value);
  const std::string request = text != nullptr ? text : "";
  g_free(text);
  // The generation marks which page sent the request. When another page is committed, the
  // load-changed handler ends the session with this same number.
  dispatcher_.dispatch_text(request, answer, generation_);
}

void Desktop::serve_app(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // A path that is not found falls back below only if its last segment has no dot:
  // "/library/tracks" gets the entry document, while a missing "/logo.png" stays null and is
  // answered with 404.
  const auto* asset = find_embedded_asset(path);
  // Paths of the single-page app without a file extension land on the entry document.
  if (asset == nullptr && path.substr(path.rfind('/')).find('.') == std::string::npos)
    asset = find_embedded_asset("/index.html");
  if (asset == nullptr) return finish_with_error(request, 404, "not found");
  GInputStream* stream;
  gint64 length;
  if (asset->path == "/index.html") {
    // The policy goes first in <head>, before any script can run.
    std::string html(asset->data);
    const auto head = html.find("<head>");
    const auto meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + csp_ + "\">";
    // 6 is the length of "<head>", so the tag lands directly behind it; without a <head> it goes
    // to the very start of the document.
    html.insert(head == std::string::npos ? 0 : head + 6, meta);
    length = static_cast<gint64>(html.size());
    // html ends with this block, so the stream gets a heap copy that it frees itself.
    stream = g_memory_input_stream_new_from_data(g_memdup2(html.data(), html.size()), length, g_free);
  } else {
    length = static_cast<gint64>(asset->data.size());
    // No copy and no free function: the stream reads the embedded bytes in place, so they must
    // remain valid while it is in use.
    stream = g_memory_input_stream_new_from_data(asset->data.data(), length, nullptr);
  }
  auto* response = webkit_uri_scheme_response_new(stream, length);
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // Headers given here replace WebKit's own, so the type goes in them too.
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp_.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Works in three steps: the address is checked and decoded on the main thread, the file is opened
// on the blocking pool, and the response is built back on the main thread, where WebKit objects
// belong. A refused address or a file that cannot be opened is answered with 403.
void Desktop::serve_asset(WebKitURISchemeRequest* request) {
  const char* raw_uri = webkit_uri_scheme_request_get_uri(request);
  // The path exactly as sent (still percent-encoded), so encoded separators are seen.
  std::string_view uri = raw_uri != nullptr ? raw_uri : "";
  const std::string prefix = std::string(asset_scheme) + "://localhost";
  if (!uri.starts_with(prefix)) return finish_with_error(request, 403, "forbidden host");
  auto path_part = uri.substr(prefix.size());
  path_part = path_part.substr(0, path_part.find_first_of("?#"));
  auto decoded = decode_asset_path(path_part);
  if (!decoded) return finish_with_error(request, 403, decoded.error());
  std::string range_header;
  // The header is copied while still on the main thread; without one range_header stays empty.
  if (auto* headers = webkit_uri_scheme_request_get_http_headers(request); headers != nullptr)
    if (const char* range = soup_message_headers_get_one(headers, "Range")) range_header = range;
  // Opening and checking the file is disk work: off the main thread, then back to answer.
  g_object_ref(request);
  // The reference taken above keeps the request alive across both changes of thread. Each way out
  // of the final job has to release it again.
  boost::asio::post(app_.runtime().blocking(), [this, request, path = *decoded, range_header] {
    auto opened = open_asset(app_.context().asset_scope, path);
    // std::function needs a callable that can be copied; the shared pointer provides that even if
    // the opened file itself can only be moved.
    post_to_main([request, path, range_header, opened = std::make_shared<Expected<OpenAsset>>(std::move(opened))] {
      if (!*opened) {
        finish_with_error(request, 403, opened->error());
        g_object_unref(request);
        return;
      }
      auto& file = **opened;
      // Worked out before the file is moved into the stream on the next line. With status 416 the
      // body and its stated length are 0, but a Content-Range, if there is one, is still sent.
      const auto range = answer_range(range_header, file.size);
      auto* stream = range_stream_new(std::move(file), range.first, range.status == 416 ? 0 : range.length);
      auto* response = webkit_uri_scheme_response_new(stream, range.status == 416 ? 0 : static_cast<gint64>(range.length));
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(range.status), nullptr);
      webkit_uri_scheme_response_set_content_type(response, media_type_for(path));
      auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Type", media_type_for(path));
      soup_message_headers_append(headers, "Accept-Ranges", "bytes");
      soup_message_headers_append(headers, "Content-Length",
                                  std::to_string(range.status == 416 ? 0 : range.length).c_str());
      if (!range.content_range.empty()) soup_message_headers_append(headers, "Content-Range", range.content_range.c_str());
      // The interface has another origin than these files, so without this header its scripts
      // could not read the answer.
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_object_unref(request);
    });
  });
}

void Desktop::open(const OpenDialogOptions& options, std::function<void(std::vector<std::string>)> done) {
  const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = !options.title.empty() ? options.title
                            : options.directory    ? "Seleccionar carpeta"
                                                   : "Seleccionar archivo";
  // A hidden window is no use as a parent, for example when a dialog is requested after closing;
  // the chooser then stands alone.
  auto* chooser = gtk_file_chooser_native_new(title.c_str(), gtk_widget_get_visible(GTK_WIDGET(window_)) ? window_ : nullptr,
                                              action, "_Seleccionar", "_Cancelar");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
  if (!options.default_path.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.default_path.c_str());
  for (const auto& f : options.filters) {
    auto* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // Patterns are case-sensitive: "*.[jJ][pP][gG]" matches "foto.JPG" too.
      std::string pattern = "*.";
      for (char c : ext) {
        if (g_ascii_isalpha(c)) pattern += std::string("[") + g_ascii_tolower(c) + g_ascii_toupper(c) + "]";
        else pattern += c;
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // The chooser takes over the new filter, so it is not released here.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  // The callback moves to the heap to outlive this call. The response handler takes it back into a
  // unique_ptr, which frees it after use.
  auto* callback = new std::function<void(std::vector<std::string>)>(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     std::unique_ptr<std::function<void(std::vector<std::string>)>> done(
                         static_cast<std::function<void(std::vector<std::string>)>*>(data));
                     std::vector<std::string> chosen;
                     // Any other response leaves the list empty, so done is called after a cancel
                     // too, with nothing chosen.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* it = files; it != nullptr; it = it->next) {
                         chosen.emplace_back(static_cast<char*>(it->data));
                         // GTK allocates each name separately: the names are freed one by one
                         // after copying, the list itself afterwards.
                         g_free(it->data);
                       }
                       g_slist_free(files);
                     }
                     g_object_unref(dialog);
                     (*done)(std::move(chosen));
                   }),
                   callback);
  // Returns without waiting; the result arrives through the response signal.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void Desktop::confirm(const ConfirmOptions& options, std::function<void(bool)> done) {
  auto* parent = gtk_widget_get_visible(GTK_WIDGET(window_)) ? window_ : nullptr;
  // The message goes through "%s" so that a percent sign in it is not read as a format directive.
  auto* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", options.message.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancelar", GTK_RESPONSE_CANCEL, "_Aceptar", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  auto* callback = new std::function<void(bool)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
                     // Only the accept button gives true below. Cancelling, or closing the dialog
                     // with Escape or its frame, gives false.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*done)(response == GTK_RESPONSE_OK);
                   }),
                   callback);
  gtk_widget_show(dialog);
}

// Desktop is defined in this source file, so code that sees just its declaration needs this
// function to delete one.
void destroy_desktop(Desktop* desktop) { delete desktop; }

// Has three outcomes: an error when the display or the registration fails, a null handle when
// another instance is already running, and otherwise a Desktop that has no window yet. Callers
// must test for null before run_desktop, which takes a reference.
Expected<DesktopHandle> build_desktop(Application& app, const DesktopOptions& options) {
  g_set_prgname(settings::bundle_identifier);
  g_set_application_name(settings::product_name);
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  auto* gtk_app = gtk_application_new(settings::bundle_identifier, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  // Registration claims the application id on the session bus, which is what lets the test below
  // tell a first instance from a second.
  if (!g_application_register(G_APPLICATION(gtk_app), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "cannot register the application";
    g_clear_error(&error);
    g_object_unref(gtk_app);
    return fail(text);
  }
  if (g_application_get_is_remote(G_APPLICATION(gtk_app))) {
    // Already running: that instance shows its window, unless this is a start at login.
    if (!options.autostart) g_application_activate(G_APPLICATION(gtk_app));
    g_object_unref(gtk_app);
    return DesktopHandle(nullptr);
  }
  // Quit from the keyboard: the tray item has no menu and closing only hides.
  auto* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer app) {
                     g_application_quit(G_APPLICATION(app));
                   }),
                   gtk_app);
  g_action_map_add_action(G_ACTION_MAP(gtk_app), G_ACTION(quit));
  g_object_unref(quit);
  const char* quit_accels[] = {"<Primary>q", nullptr};
  // "app.quit" is the action "quit" added above, under the prefix GTK gives to an application's
  // own actions.
  gtk_application_set_accels_for_action(gtk_app, "app.quit", quit_accels);
  // The reference to gtk_app passes to the Desktop here, which is why only the earlier exits
  // release it.
  auto desktop = DesktopHandle(new Desktop(app, options, gtk_app));
  return desktop;
}

int run_desktop(Desktop& desktop) {
  // GLib runs these handlers from the main loop and not inside the signal itself, so they may call
  // g_application_quit. Keeping the source means a repeated signal asks again for an orderly end,
  // where removing it would bring back the default of ending the process.
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    if (auto* app = g_application_get_default()) g_application_quit(app);
    return G_SOURCE_CONTINUE;
  }, nullptr);
  g_unix_signal_add(SIGINT, +[](gpointer) -> gboolean {
    if (auto* app = g_application_get_default()) g_application_quit(app);
    return G_SOURCE_CONTINUE;
  }, nullptr);
  // Returns once the loop has ended and the media server has stopped. The Desktop stays with the
  // caller, who destroys it only after this function is done.
  const int status = desktop.run();
  // While the window and its bridge still exist: commands still running answer through them.
  desktop.app().shutdown();
  return status;
}

}  // namespace djt::shell
