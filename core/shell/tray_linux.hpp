#pragma once
// The tray icon (a StatusNotifierItem) and the launcher badge (the launcher-entry signal),
// both on the session bus. Lives on the GTK main thread.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace djt::shell {

// A square ARGB32 image, bytes in network order as the item protocol wants them.
struct TrayPixmap {
  int size = 0;
  std::vector<std::uint8_t> argb;
};

class Tray {
 public:
  // `on_activate` runs for a primary click (Activate); other pointer events do nothing.
  Tray(std::string id, std::string tooltip, std::optional<TrayPixmap> icon, std::function<void()> on_activate);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Claims the item's bus name. Without a session bus the item simply never appears.
  void start();

  void set_title(std::optional<std::string> title);
  void set_tooltip(std::string tooltip);
  // nullopt hides the count.
  void set_badge(std::optional<std::uint32_t> count);

 private:
  static void on_bus_acquired(GDBusConnection* connection, const char* name, gpointer self);
  static void on_watcher_appeared(GDBusConnection* connection, const char* name, const char* owner, gpointer self);
  static void on_method(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char* interface,
                                   const char* property, GError** error, gpointer self);
  void emit(const char* path, const char* interface, const char* signal, GVariant* parameters);
  GVariant* launcher_properties() const;
  GVariant* pixmaps() const;

  std::string id_;
  std::string title_;
  std::string tooltip_;
  std::optional<TrayPixmap> icon_;
  std::function<void()> on_activate_;
  std::optional<std::uint32_t> badge_;
  std::string bus_name_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* launcher_info_ = nullptr;
  guint owner_id_ = 0;
  guint watcher_id_ = 0;
  guint item_registration_ = 0;
  guint launcher_registration_ = 0;
};

}  // namespace djt::shell
