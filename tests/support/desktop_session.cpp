/*
 * Gives GUI tests a desktop of their own: a virtual X display, a private session bus, an
 * environment pointing at both, and a tray watcher on that bus. The display is started once and
 * shared by the test program, while a bus and a watcher belong to the object that made them. The
 * watcher serves D-Bus calls on its own thread and records the tray item that registers. The
 * test's thread then uses that record to ask the item's program for its properties and menu, and
 * to click an entry.
 */
#include "support/desktop_session.h"

#include <gio/gio.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zentrix::test {

namespace {

struct Xvfb {
  std::optional<ChildProcess> process;
  std::optional<std::string> display;
};

// Starts the server on the first call; later calls get the same result, a failed start included.
// The object is never deleted, so no destructor runs at exit and the parent-death signal is what
// ends the server.
Xvfb& xvfb() {
  static Xvfb* instance = [] {
    auto* x = new Xvfb;
    int fds[2];
    if (::pipe(fds) != 0) return x;
    const int write_end = fds[1];
    x->process.emplace([write_end]() -> int {
      // The display lives as long as the test program, and keeps none of its output open.
      // It never resets: an X server resets when its last client leaves, and a program that
      // connects meanwhile (the next start of the window, once the last has quit) is refused
      // on a busy machine.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(write_end);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
      // Reached when exec failed. Once the child ends, the pipe closes without a number and the
      // display stays unset.
      return 127;
    });
    ::close(write_end);
    // Xvfb picks a free display and writes its number and a newline to the pipe: 99 becomes :99.
    // The parent has closed its own write end, so a server that dies early gives end of file here
    // instead of a read that hangs.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) x->display = ":" + number;
    return x;
  }();
  return *instance;
}

}  // namespace

std::optional<std::string> xvfb_display() { return xvfb().display; }

std::filesystem::path gui_page_driver() { return build_dir() / ZENTRIX_GUI_PAGE_DRIVER; }

SessionBus::SessionBus() {
  const auto socket = dir_.path() / "bus";
  address_ = "unix:path=" + socket.string();
  daemon_.emplace(start_program({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}));
  // The socket file appears when the bus daemon has bound its address, so clients are not started
  // before there is something to connect to.
  started_ = daemon_->started() && wait_until([&] { return std::filesystem::exists(socket); });
}

SessionBus::~SessionBus() = default;

EnvList desktop_session_env(const std::filesystem::path& dir, const std::string& display, const SessionBus& bus) {
  for (const char* sub : {"run", "data", "config", "home", "base"}) std::filesystem::create_directories(dir / sub);
  ::chmod((dir / "run").c_str(), 0700);
  // The empty WAYLAND_DISPLAY overrides one inherited from the desktop the tests run on, and the
  // XDG and HOME folders keep the program away from the user's own files.
  return {{"DISPLAY", display},
          {"WAYLAND_DISPLAY", ""},
          {"NO_AT_BRIDGE", "1"},
          {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
          {"XDG_RUNTIME_DIR", (dir / "run").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"HOME", (dir / "home").string()},
          {"ZENTRIX_BASE_DIR", (dir / "base").string()},
          {"LSAN_OPTIONS", "suppressions=" + (source_dir() / "gui" / "lsan.supp").string()}};
}

// State shared by the watcher's thread, which serves the bus, and the test's thread, which queries
// it. The connection and the ownership flag are set before the constructor returns and stay
// unchanged while the thread runs.
struct StatusNotifierWatcher::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::thread thread;
  // Guards the item's name and path and the registration count, which the watcher's thread changes
  // at any time.
  mutable std::mutex mutex;
  bool owned = false;
  std::string item_bus_name;
  std::string item_path;
  int registrations = 0;
};

namespace {

// GDBus checks incoming calls against this description, so the handlers below see declared members
// with arguments of the declared types.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Runs on the watcher's thread. A new registration replaces the previous item, while the count
// keeps rising. From sender :1.5, the argument /my/item gives that bus name and path; the argument
// org.my.item gives that name with the path /StatusNotifierItem. A host registration changes
// nothing and gets the same empty reply.
void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<StatusNotifierWatcher::Impl*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // The string is borrowed from the parameters; the assignments below copy it.
    g_variant_get(parameters, "(&s)", &service);
    std::lock_guard lock(impl->mutex);
    ++impl->registrations;
    // An item names either its object path (on the sender's connection) or a bus name.
    if (service != nullptr && service[0] == '/') {
      impl->item_bus_name = sender;
      impl->item_path = service;
    } else {
      impl->item_bus_name = service != nullptr ? service : sender;
      impl->item_path = "/StatusNotifierItem";
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer data) {
  auto* impl = static_cast<StatusNotifierWatcher::Impl*>(data);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains is the list of registered items: empty before the first registration, then one
  // string joining bus name and path, such as :1.5/StatusNotifierItem.
  std::lock_guard lock(impl->mutex);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  if (!impl->item_bus_name.empty()) {
    g_variant_builder_add(&builder, "s", (impl->item_bus_name + impl->item_path).c_str());
  }
  return g_variant_builder_end(&builder);
}

// Returns a new reference that the caller must release, or null when the call fails or takes
// longer than five seconds.
GVariant* item_property(GDBusConnection* connection, const std::string& name, const std::string& path,
                        const char* property) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, nullptr);
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  // The reply wraps the value in a variant. Unpacking it takes a reference of its own, so the
  // reply can be released first.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace

// Returns once the thread has tried to connect and claim the name, whether or not that worked; the
// outcome is read through owned(). The thread refers to locals of this constructor, which is valid
// because it touches them before the wait below can finish.
StatusNotifierWatcher::StatusNotifierWatcher(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::mutex ready_mutex;
  std::condition_variable ready_cv;
  bool ready = false;
  impl_->thread = std::thread([&, impl = impl_.get()] {
    // Must come before the object is registered: GDBus delivers the handlers to the context that
    // is the thread's default at that moment, and this thread's loop runs that one.
    g_main_context_push_thread_default(impl->context);
    impl->connection = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (impl->connection != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
      // Registered before the name is requested, so a program that sees the name appear finds the
      // object behind it.
      g_dbus_connection_register_object(impl->connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                        impl, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // The flag 4 asks the bus not to queue this connection behind another owner, and the result
      // 1 means it now owns the name. Other results leave the flag false.
      GVariant* reply = g_dbus_connection_call_sync(
          impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        impl->owned = result == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(ready_mutex);
      ready = true;
      // Notified with the lock held, so the constructor cannot wake up and destroy the condition
      // variable while it is still being used.
      ready_cv.notify_one();
    }
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
  std::unique_lock lock(ready_mutex);
  ready_cv.wait(lock, [&] { return ready; });
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  g_main_loop_quit(impl_->loop);
  g_main_context_wakeup(impl_->context);
  if (impl_->thread.joinable()) impl_->thread.join();
  // The thread has been joined, so no handler is running when the connection it served is closed.
  if (impl_->connection != nullptr) {
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// Needs no lock: the flag was written before the constructor's handshake and does not change
// afterwards.
bool StatusNotifierWatcher::owned() const { return impl_->owned; }

int StatusNotifierWatcher::registrations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->registrations;
}

bool StatusNotifierWatcher::wait_item(std::chrono::milliseconds timeout) {
  // The lock is held for one look at a time, which lets the watcher's thread record a registration
  // between polls.
  return wait_until(
      [&] {
        std::lock_guard lock(impl_->mutex);
        return !impl_->item_bus_name.empty();
      },
      timeout);
}

namespace {

// An empty result stands for no item, no connection, a failed call, a value of another type or a
// property that is itself empty.
std::string string_property(StatusNotifierWatcher::Impl& impl, const char* property) {
  std::string name, path;
  {
    std::lock_guard lock(impl.mutex);
    // Copied so that the lock is free during the bus call. The item's program may be calling the
    // watcher meanwhile, and its handlers need the same mutex.
    name = impl.item_bus_name, path = impl.item_path;
  }
  if (name.empty() || impl.connection == nullptr) return {};
  GVariant* value = item_property(impl.connection, name, path, property);
  if (value == nullptr) return {};
  // Menu is an object path while the title and icon name are strings; both are read the same way.
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  return text;
}

}  // namespace

std::string StatusNotifierWatcher::title() const { return string_property(*impl_, "Title"); }
std::string StatusNotifierWatcher::icon_name() const { return string_property(*impl_, "IconName"); }

// Lists the direct children of the menu's root; entries of submenus are fetched but not returned.
// Any failure gives an empty list.
std::vector<TrayMenuItem> StatusNotifierWatcher::menu() const {
  std::vector<TrayMenuItem> items;
  const std::string menu_path = string_property(*impl_, "Menu");
  std::string name;
  {
    std::lock_guard lock(impl_->mutex);
    name = impl_->item_bus_name;
  }
  // Also covers a missing connection, since the property lookup returns an empty path for it; the
  // call below can rely on having one.
  if (menu_path.empty()) return items;
  const gchar* no_properties[] = {nullptr};
  // Asks for the root entry 0 at unlimited depth, with an empty name list that means every
  // property.
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->connection, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, no_properties), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return items;
  GVariant* layout = g_variant_get_child_value(reply, 1);  // (ia{sv}av)
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children arrive boxed in variants, so two references are taken per entry and both are
    // released at the end of the round.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuItem item;
    g_variant_get_child(child, 0, "i", &item.id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
    // A program may leave out properties that have their default value, so a missing enabled
    // counts as true. The lookup writes a gboolean, which is wider than a C++ bool.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled;
    items.push_back(item);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return items;
}

// Polls until an enabled entry with this exact label is found, then sends its id in a clicked
// event. True means the program answered the event, not that the action it started has finished.
bool StatusNotifierWatcher::click(const std::string& label, std::chrono::milliseconds wait) const {
  // A person clicks once the entry is on screen and can be clicked: the program has
  // exported its menu and the entry is enabled. A busy program answers late, not never.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string menu_path, name;
  std::optional<TrayMenuItem> found;
  wait_until(
      [&] {
        menu_path = string_property(*impl_, "Menu");
        {
          std::lock_guard lock(impl_->mutex);
          name = impl_->item_bus_name;
        }
        for (const auto& item : menu()) {
          // If several enabled entries share the label, the last one is taken.
          if (item.label == label && item.enabled) found = item;
        }
        return found.has_value() && !menu_path.empty();
      },
      wait);
  if (!found || menu_path.empty()) {
    std::fprintf(stderr, "tray click: no enabled \"%s\" in the menu of %s\n", label.c_str(), name.c_str());
    return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->connection, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", found->id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(std::max<long long>(left.count(), 5000)), nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "tray click on \"%s\" (id %d, %s %s): %s\n", label.c_str(), found->id, name.c_str(),
                 menu_path.c_str(), error != nullptr ? error->message : "no answer");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace zentrix::test
