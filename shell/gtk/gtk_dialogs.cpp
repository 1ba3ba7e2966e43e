// The message and question boxes.
#include "shell/gtk/gtk_shell.h"

#include <utility>

namespace lumaro::shell::gtk {

Status GtkShellApp::show_message(const std::string& title, const std::string& text) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // No owner window: the box stands on its own, as the update messages may come while the main
  // window is hidden. It is not modal and nothing waits for it; it destroys itself when dismissed.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
  if (dialog == nullptr) return fail("show message", "the dialog could not be made");
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return ok();
}

Status GtkShellApp::ask(Question question, std::function<void(std::optional<bool> accepted)> done) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  // As the message box: no owner, not modal, gone once answered.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", question.text.c_str());
  if (dialog == nullptr) return fail("ask question", "the dialog could not be made");
  gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_add_button(GTK_DIALOG(dialog), question.decline.c_str(), GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), question.accept.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  using Done = std::function<void(std::optional<bool>)>;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
        // Taken first: a box destroyed by the answer must not answer twice.
        Done done = std::exchange(*static_cast<Done*>(data), nullptr);
        gtk_widget_destroy(GTK_WIDGET(box));
        if (!done) return;
        if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) {
          done(response == GTK_RESPONSE_ACCEPT);
        } else {
          done(std::nullopt);
        }
      }),
      new Done(std::move(done)),
      [](gpointer data, GClosure*) {
        // A box that went without a response (the application ended).
        auto* done = static_cast<Done*>(data);
        if (*done) (*done)(std::nullopt);
        delete done;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return ok();
}

}  // namespace lumaro::shell::gtk
