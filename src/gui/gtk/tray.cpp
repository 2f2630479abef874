#include "gui/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace zentrix::gui::gtk {

struct Tray::Impl {
  os::PrivateTempDir icons;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* status = nullptr;
  std::function<void()> on_open;
  std::function<void()> on_quit;
  bool flip = false;

  explicit Impl(os::PrivateTempDir dir) : icons(std::move(dir)) {}
};

namespace {

// Hosts load an icon by name and reload it only when the name changes: each picture gets
// the other of two names.
bool write_icon(const std::filesystem::path& file, const TrayImage& image) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.data(), GDK_COLORSPACE_RGB, TRUE, 8, kTrayIconSize,
                                               kTrayIconSize, kTrayIconSize * 4, nullptr, nullptr);
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(std::function<void()> on_open, std::function<void()> on_quit) {
  auto dir = os::PrivateTempDir::create("zelv-zentrix-tray-");
  if (!dir) return fail(dir.error());
  auto impl = std::make_unique<Impl>(std::move(*dir));
  impl->on_open = std::move(on_open);
  impl->on_quit = std::move(on_quit);

  const TrayStatus checking = tray_status_checking();
  const auto first = impl->icons.path() / "zelv-zentrix-tray-a.png";
  if (!write_icon(first, render_tray_icon(checking.red, checking.green, checking.blue))) {
    return fail(AppError::io("could not write the tray icon in " + impl->icons.path().string()));
  }
  impl->menu = gtk_menu_new();
  impl->status = gtk_menu_item_new_with_label(checking.menu_line.c_str());
  gtk_widget_set_sensitive(impl->status, FALSE);
  GtkWidget* open = gtk_menu_item_new_with_label("Open Dashboard");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
  for (GtkWidget* item : {impl->status, open, quit}) gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
  g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     static_cast<Impl*>(data)->on_open();
                   }),
                   impl.get());
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     static_cast<Impl*>(data)->on_quit();
                   }),
                   impl.get());
  gtk_widget_show_all(impl->menu);
  g_object_ref_sink(impl->menu);

  // Icons by full path: the library's fallback for desktops without a tray host reads the
  // icon theme's search path past its end once a theme path is set.
  impl->indicator =
      app_indicator_new("zelv-zentrix-health", first.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl->indicator == nullptr) return fail(AppError::internal("could not create the tray icon"));
  app_indicator_set_title(impl->indicator, checking.tooltip.c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_secondary_activate_target(impl->indicator, open);
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  // The tray is removed by its own Quit entry, and the process may end right after: the
  // answer to that click and the item's going away leave on the bus before it does. The
  // reference is taken first: the item may hold the connection's last one.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (impl_->indicator != nullptr) {
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
  }
  if (impl_->menu != nullptr) {
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
  if (bus != nullptr) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
}

void Tray::apply(const TrayStatus& status) {
  impl_->flip = !impl_->flip;
  const auto file = impl_->icons.path() / (impl_->flip ? "zelv-zentrix-tray-b.png" : "zelv-zentrix-tray-a.png");
  if (write_icon(file, render_tray_icon(status.red, status.green, status.blue))) {
    app_indicator_set_icon_full(impl_->indicator, file.c_str(), status.tooltip.c_str());
  }
  app_indicator_set_title(impl_->indicator, status.tooltip.c_str());
  gtk_menu_item_set_label(GTK_MENU_ITEM(impl_->status), status.menu_line.c_str());
}

}  // namespace zentrix::gui::gtk
