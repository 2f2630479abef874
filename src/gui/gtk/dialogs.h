#pragma once

// Native dialogs for the page: file pickers (GtkFileChooserNative) and message, question
// and confirmation boxes (GtkMessageDialog). All answer through a callback on the main
// thread; none blocks the main loop.

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace zentrix::gui::gtk {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogOptions {
  std::string title;
  std::string default_path;
  bool directory = false;
  bool multiple = false;
  bool save = false;
  std::vector<FileFilter> filters;
};

// The chosen paths; empty when cancelled.
void show_file_dialog(GtkWindow* parent, const FileDialogOptions& options,
                      std::function<void(std::vector<std::string>)> done);

enum class MessageKind { info, warning, error };
enum class MessageButtons { ok, yes_no, ok_cancel };

// True for OK or Yes.
void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& message, MessageKind kind,
                         MessageButtons buttons, std::function<void(bool)> done);

}  // namespace zentrix::gui::gtk
