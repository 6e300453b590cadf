// The message boxes as GTK message dialogs.
#include <gtk/gtk.h>

#include <cstdio>
#include <vector>

#include "platform/dialogs.h"

namespace ost::dialogs {

namespace {

// GTK is initialised on the first call and the outcome is kept for the life of the process. The
// public functions all ask here before they touch GTK.
bool displayReady() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

int runDialog(GtkMessageType type, GtkButtonsType buttons, int preferred, const std::string& title,
              const std::string& text) {
  // "%s": the text is shown as it is, never read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Enter answers with the first button, as the system's message boxes do.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), preferred);
  // Runs a main loop of its own until the dialog is answered or closed. Closing the window gives a
  // response other than Yes, so confirmBox() takes it as No.
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  // Destroying only asks for the window to go. No main loop runs after this, so the pending events
  // are worked off here to take it off the screen.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return response;
}

}  // namespace

bool confirmBox(const std::string& title, const std::string& text) {
  if (!displayReady()) {
    std::fprintf(stderr, "%s: %s\n(no display to answer on: taken as No)\n", title.c_str(), text.c_str());
    return false;
  }
  return runDialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, GTK_RESPONSE_YES, title, text) == GTK_RESPONSE_YES;
}

void infoBox(const std::string& title, const std::string& text) {
  if (!displayReady()) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    return;
  }
  runDialog(GTK_MESSAGE_INFO, GTK_BUTTONS_OK, GTK_RESPONSE_OK, title, text);
}

void setIcons(std::span<const std::span<const unsigned char>> pngs) {
  if (!displayReady()) return;
  GList* list = nullptr;
  for (std::span<const unsigned char> png : pngs) {
    // The stream reads the caller's bytes in place, without a copy or ownership. It is released
    // within the same pass, so they need to last no longer than this call.
    GInputStream* in = g_memory_input_stream_new_from_data(png.data(), gssize(png.size()), nullptr);
    // An image that cannot be decoded is skipped, and the others are still used.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) list = g_list_append(list, pixbuf);
    g_object_unref(in);
  }
  if (list) gtk_window_set_default_icon_list(list);
  // GTK keeps its own references to the icons, so the list and ours are released.
  g_list_free_full(list, g_object_unref);
}

}  // namespace ost::dialogs
