#pragma once

// The window's own facilities the page may call ("plugin:app|version", "plugin:dialog|open",
// …), after the grant check. Each answers through the reply exactly once.

#include <functional>
#include <string>

#include "gui/context.h"
#include "gui/gtk/bridge.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace zentrix::gui::gtk {

struct FacilityHost {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  const AppContext* context = nullptr;
  std::function<void(std::string event, std::string payload_json)> emit;
};

// Runs a granted operation on the main thread.
void run_facility(const FacilityHost& host, const std::string& operation, const std::string& args_json,
                  BridgeReply reply);

// Opens a web address, mail address or telephone link in the desktop's default handler;
// false (and nothing opened) for anything else.
bool open_in_default_handler(const std::string& target);

}  // namespace zentrix::gui::gtk
