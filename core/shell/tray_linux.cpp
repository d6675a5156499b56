/*
 * Exports two objects on the session bus, one for the tray item and one for the launcher badge,
 * and keeps the state they report in a Tray. Control starts in start() and moves through
 * callbacks: the bus connection arrives, both objects are registered, and the item is announced
 * whenever the watcher appears. The setters store the new value first and then emit a signal;
 * hosts read most values back through on_get_property. Signals raised before the connection exists
 * are dropped, but the stored values remain.
 */
#include "shell/tray_linux.hpp"

#include <unistd.h>

#include "djt/settings.hpp"

namespace djt::shell {
namespace {

constexpr const char* item_path = "/StatusNotifierItem";
// Must equal the interface name in item_xml: registration takes the name from the XML, while
// emitted signals take it from here.
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* launcher_path = "/com/djtarsel/desktop/LauncherEntry";
// on_method tells the two objects apart by this name, so it has to match launcher_xml as well.
constexpr const char* launcher_interface = "com.canonical.Unity.LauncherEntry";

// GDBus uses this description to turn away unknown members and wrong argument types before the
// handlers run. A property added here needs a branch in on_get_property.
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

constexpr const char* launcher_xml = R"xml(<node>
  <interface name="com.canonical.Unity.LauncherEntry">
    <method name="Query"><arg name="app_uri" type="s" direction="out"/><arg name="properties" type="a{sv}" direction="out"/></method>
    <signal name="Update"><arg name="app_uri" type="s"/><arg name="properties" type="a{sv}"/></signal>
  </interface>
</node>)xml";

std::string app_uri() { return std::string("application://") + settings::bundle_identifier + ".desktop"; }

}  // namespace

// Nothing touches the bus until start(). The process id keeps two running copies apart: process
// 4242 gets org.kde.StatusNotifierItem-4242-1.
Tray::Tray(std::string id, std::string tooltip, std::optional<TrayPixmap> icon, std::function<void()> on_activate)
    : id_(std::move(id)), tooltip_(std::move(tooltip)), icon_(std::move(icon)), on_activate_(std::move(on_activate)),
      bus_name_("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1") {
  item_info_ = g_dbus_node_info_new_for_xml(item_xml, nullptr);
  launcher_info_ = g_dbus_node_info_new_for_xml(launcher_xml, nullptr);
}

Tray::~Tray() {
  // The watch and the name claim go first because their callbacks hold a raw pointer to this
  // object. A zero id means that step was never reached.
  if (watcher_id_ != 0) g_bus_unwatch_name(watcher_id_);
  if (owner_id_ != 0) g_bus_unown_name(owner_id_);
  if (connection_ != nullptr) {
    if (item_registration_ != 0) g_dbus_connection_unregister_object(connection_, item_registration_);
    if (launcher_registration_ != 0) g_dbus_connection_unregister_object(connection_, launcher_registration_);
    g_object_unref(connection_);
  }
  g_dbus_node_info_unref(item_info_);
  g_dbus_node_info_unref(launcher_info_);
}

void Tray::start() {
  // Returns at once; on_bus_acquired comes later from the main loop and receives `this`, so the
  // object must stay at the same address.
  owner_id_ = g_bus_own_name(G_BUS_TYPE_SESSION, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, &Tray::on_bus_acquired,
                             nullptr, nullptr, this, nullptr);
}

void Tray::on_bus_acquired(GDBusConnection* connection, const char*, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  // The callback only lends the connection; this reference keeps it usable for later signals and
  // is dropped in the destructor.
  self->connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  static const GDBusInterfaceVTable vtable = {&Tray::on_method, &Tray::on_get_property, nullptr, {}};
  // GDBus calls this handler before it requests the name, so the objects are already in place when
  // others see the name appear.
  self->item_registration_ = g_dbus_connection_register_object(connection, item_path, self->item_info_->interfaces[0],
                                                               &vtable, self, nullptr, nullptr);
  self->launcher_registration_ = g_dbus_connection_register_object(
      connection, launcher_path, self->launcher_info_->interfaces[0], &vtable, self, nullptr, nullptr);
  // Hosts find the item through the watcher, which may start after us.
  self->watcher_id_ = g_bus_watch_name_on_connection(connection, "org.kde.StatusNotifierWatcher",
                                                     G_BUS_NAME_WATCHER_FLAGS_NONE, &Tray::on_watcher_appeared,
                                                     nullptr, self, nullptr);
  // A badge set before the connection existed was stored but its signal was dropped, so it is sent
  // now. Title and tooltip need no replay, as hosts read them as properties.
  if (self->badge_) self->set_badge(self->badge_);
}

void Tray::on_watcher_appeared(GDBusConnection* connection, const char*, const char*, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  // Runs again each time the watcher returns, for instance after a panel restart. No reply is
  // awaited, so a failed registration goes unreported.
  g_dbus_connection_call(connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                         g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
}

void Tray::on_method(GDBusConnection*, const char*, const char*, const char* interface, const char* method,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  // Query is the only method of the launcher interface, so the method name needs no test.
  if (g_strcmp0(interface, launcher_interface) == 0) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(s@a{sv})", app_uri().c_str(), self->launcher_properties()));
    return;
  }
  // The reply goes out before the callback, so the host is not kept waiting while the window code
  // runs. None of the item's methods returns a value, hence the null.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Only the primary click shows the window; the menu, middle click and scroll do nothing.
  if (g_strcmp0(method, "Activate") == 0 && self->on_activate_) self->on_activate_();
}

GVariant* Tray::pixmaps() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (icon_) {
    // The bytes are copied into the variant. Four bytes per pixel make a 22 pixel icon 22 * 22 * 4
    // = 1936 bytes long; without an icon the array stays empty.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_->argb.data(), icon_->argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", icon_->size, icon_->size, bytes);
  }
  return g_variant_builder_end(&builder);
}

GVariant* Tray::on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                GError**, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  const std::string name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(self->id_.c_str());
  if (name == "Title" || name == "XAyatanaLabel") return g_variant_new_string(self->title_.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string("");
  if (name == "IconPixmap") return self->pixmaps();
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "ToolTip") {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
    // Passing the builder's address ends it and yields an empty icon list; the builder must not be
    // used afterwards.
    return g_variant_new("(sa(iiay)ss)", "", &none, self->tooltip_.c_str(), "");
  }
  return nullptr;
}

void Tray::emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
  if (connection_ == nullptr) {
    // Callers pass a fresh floating variant, which the emit call would normally consume. With no
    // connection it is sunk and released here, or it would leak.
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  g_dbus_connection_emit_signal(connection_, nullptr, path, interface, signal, parameters, nullptr);
}

void Tray::set_title(std::optional<std::string> title) {
  // Stored before the signals, because NewTitle carries no text and makes hosts read the property
  // again.
  title_ = title.value_or("");
  emit(item_path, item_interface, "NewTitle", nullptr);
  emit(item_path, item_interface, "XAyatanaNewLabel", g_variant_new("(ss)", title_.c_str(), ""));
}

void Tray::set_tooltip(std::string tooltip) {
  tooltip_ = std::move(tooltip);
  emit(item_path, item_interface, "NewToolTip", nullptr);
}

GVariant* Tray::launcher_properties() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // A badge of 3 gives count 3 and visible true, nullopt gives 0 and false, and an explicit 0 is
  // still shown.
  g_variant_builder_add(&builder, "{sv}", "count", g_variant_new_int64(badge_.value_or(0)));
  g_variant_builder_add(&builder, "{sv}", "count-visible", g_variant_new_boolean(badge_.has_value()));
  return g_variant_builder_end(&builder);
}

void Tray::set_badge(std::optional<std::uint32_t> count) {
  // launcher_properties reads badge_, so it has to be set before the signal is built.
  badge_ = count;
  emit(launcher_path, launcher_interface, "Update", g_variant_new("(s@a{sv})", app_uri().c_str(), launcher_properties()));
}

}  // namespace djt::shell
