/*
 * Shows native file and message dialogs without blocking the caller. Each function builds its
 * dialog, moves the caller's callback to the heap, connects it to the "response" signal and
 * returns while the dialog is still open. The GTK main loop later runs the handler, which calls
 * the callback and then frees both the callback and the dialog. Being GTK calls, these belong on
 * the thread that runs that loop.
 */
#include "gui/gtk/dialogs.h"

#include <gtk/gtk.h>

namespace zentrix::gui::gtk {

namespace {

// Keeps a callback alive between showing a dialog and its response, since a signal handler
// receives just one untyped pointer.
template <class F>
struct Callback {
  F done;
};

}  // namespace

void show_file_dialog(GtkWindow* parent, const FileDialogOptions& options,
                      std::function<void(std::vector<std::string>)> done) {
  // Save wins over directory when both are set.
  const GtkFileChooserAction action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = options.title.empty() ? (options.save ? "Save" : "Open") : options.title.c_str();
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title, parent, action, options.save ? "_Save" : "_Open", "_Cancel");
  auto* files = GTK_FILE_CHOOSER(chooser);
  // Selecting several files makes no sense for a save, so the option is ignored there.
  gtk_file_chooser_set_select_multiple(files, options.multiple && !options.save);
  if (options.save) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  if (!options.default_path.empty()) {
    // An existing folder is opened as it is. Otherwise a save to "/home/u/a.txt" opens "/home/u"
    // if that is a folder and prefills "a.txt", which need not exist yet, while an open dialog
    // selects the file itself.
    if (g_file_test(options.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(files, options.default_path.c_str());
    } else if (options.save) {
      gchar* base = g_path_get_basename(options.default_path.c_str());
      gchar* dir = g_path_get_dirname(options.default_path.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(files, dir);
      gtk_file_chooser_set_current_name(files, base);
      g_free(base);
      g_free(dir);
    } else {
      gtk_file_chooser_set_filename(files, options.default_path.c_str());
    }
  }
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions come without a dot: "pdf" becomes "*.pdf".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    // The chooser takes ownership of the new filter, so it is not released here.
    gtk_file_chooser_add_filter(files, filter);
  }
  auto* state = new Callback<std::function<void(std::vector<std::string>)>>{std::move(done)};
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK needs. Such a
  // lambda cannot capture, so the callback travels in the data pointer.
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* cb = static_cast<Callback<std::function<void(std::vector<std::string>)>>*>(data);
                     std::vector<std::string> paths;
                     // Cancelling or closing the dialog leaves the list empty, which is how the
                     // callback learns of it.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* l = list; l != nullptr; l = l->next) {
                         // The list and its strings belong to the caller of
                         // gtk_file_chooser_get_filenames, so each path is copied before it is
                         // freed.
                         paths.emplace_back(static_cast<char*>(l->data));
                         g_free(l->data);
                       }
                       g_slist_free(list);
                     }
                     cb->done(std::move(paths));
                     delete cb;
                     // Drops the reference that gtk_file_chooser_native_new returned; until here
                     // it keeps the dialog alive, as no window owns it.
                     g_object_unref(dialog);
                   }),
                   state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& message, MessageKind kind,
                         MessageButtons buttons, std::function<void(bool)> done) {
  // The kind decides before the buttons: an error with Yes and No keeps the error type, while an
  // info message becomes a question unless OK is its only button.
  const GtkMessageType type = kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                              : kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                              : buttons == MessageButtons::ok ? GTK_MESSAGE_INFO
                                                              : GTK_MESSAGE_QUESTION;
  const GtkButtonsType button_set = buttons == MessageButtons::yes_no      ? GTK_BUTTONS_YES_NO
                                    : buttons == MessageButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
                                                                           : GTK_BUTTONS_OK;
  // The text goes in as an argument of "%s": the page's text is never a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             button_set, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "Zelv Zentrix" : title.c_str());
  // Enter takes the first answer and Escape declines, as a message box does: without a
  // default, Enter did nothing until a button had been clicked or tabbed to.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons == MessageButtons::yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  auto* state = new Callback<std::function<void(bool)>>{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* cb = static_cast<Callback<std::function<void(bool)>>*>(data);
                     // No, Cancel, Escape and closing the window all give false, even for a
                     // message whose only button is OK.
                     cb->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     delete cb;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   state);
  gtk_widget_show(dialog);
}

}  // namespace zentrix::gui::gtk
