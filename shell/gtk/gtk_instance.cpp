// One copy per user: the per-user folder's lock and socket for starts in other sessions, the
// action through which a second start on this bus passes its command, and the box shown when the
// copy of another session cannot be reached.
#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>

#include <variant>

#include "base/log.h"
#include "base/single_instance.h"

namespace lumaro::shell::gtk {

bool GtkShellApp::claim_instance() {
  auto dir = app_data_dir();
  // Without a folder there is nothing to share; setup deals with that as it always has.
  if (!dir) return true;
  auto claim = lumaro::claim_instance(*dir, kShowAnswerLimit, instance_command(arguments()));
  if (!claim) {
    // A folder that cannot be locked (on a read-only file system, say) does not keep the program
    // from starting.
    log_line("[lumaro] instance lock: " + claim.error());
    return true;
  }
  if (auto* first = std::get_if<FirstInstance>(&*claim)) {
    instance_lock_ = std::move(first->lock);
    instance_server_ = std::move(first->server);
    if (first->listen_error) log_line("[lumaro] listen for other sessions: " + *first->listen_error);
    if (instance_server_) {
      instance_source_ = g_unix_fd_add(instance_server_->listen_fd(), G_IO_IN, &on_instance_connection, this);
    }
    return true;
  }
  if (std::holds_alternative<ShownElsewhere>(*claim)) {
    // As a start on the same bus: the running copy carries out the command, and this one ends
    // with 0.
    gave_way_code_ = 0;
    g_application_quit(G_APPLICATION(application_.get()));
    return false;
  }
  log_line("[lumaro] reach the copy in another session: " + std::get<RunningElsewhere>(*claim).cause);
  gave_way_code_ = kAlreadyRunningExitCode;
  show_already_running();
  return false;
}

void GtkShellApp::show_already_running() {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                             "%s", already_running_text(context_.product_name).c_str());
  if (dialog == nullptr) {
    g_application_quit(G_APPLICATION(application_.get()));
    return;
  }
  gtk_window_set_title(GTK_WINDOW(dialog), context_.product_name.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The box is this copy's one window: the application runs until it is dismissed.
  gtk_application_add_window(application_.get(), GTK_WINDOW(dialog));
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

gboolean GtkShellApp::on_instance_connection(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  for (int fd : self->instance_server_->accept_waiting()) {
    self->instance_requests_[fd] =
        g_unix_fd_add(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_instance_request, self);
  }
  return G_SOURCE_CONTINUE;
}

gboolean GtkShellApp::on_instance_request(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  const InstanceServer::Heard heard = self->instance_server_->read(fd);
  if (heard.more) return G_SOURCE_CONTINUE;
  self->instance_requests_.erase(fd);
  // A start in another session, heard as GApplication hears one on this bus.
  if (heard.command && self->setup_done_ && self->builder_.second_instance)
    self->builder_.second_instance(*self, *heard.command);
  return G_SOURCE_REMOVE;
}

void GtkShellApp::stop_instance_server() {
  for (const auto& [fd, source] : instance_requests_) g_source_remove(source);
  instance_requests_.clear();
  if (instance_source_ != 0) g_source_remove(instance_source_);
  instance_source_ = 0;
  instance_server_.reset();
}

void GtkShellApp::add_instance_action() {
  auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(kInstanceAction, G_VARIANT_TYPE_STRING));
  connections_.push_back(connect_signal(action.get(), "activate", &on_instance_action, this));
  g_action_map_add_action(G_ACTION_MAP(application_.get()), G_ACTION(action.get()));
}

void GtkShellApp::on_instance_action(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
  const auto command = parse_instance_command(g_variant_get_string(parameter, nullptr));
  if (command && self->setup_done_ && self->builder_.second_instance)
    self->builder_.second_instance(*self, *command);
}

gint GtkShellApp::on_local_options(GApplication* application, GVariantDict*, gpointer data) {
  auto* self = static_cast<GtkShellApp*>(data);
  // A second start that asks for more than the window sends its command as an action, and ends
  // with 0 as a plain second start does; anything else goes on (-1) as GApplication would.
  const InstanceCommand command = instance_command(self->arguments());
  if (command == InstanceCommand::show) return -1;
  // Registering is what GApplication does next anyway; it tells whether a copy runs on this bus.
  if (!g_application_register(application, nullptr, nullptr) || !g_application_get_is_remote(application)) {
    return -1;
  }
  // The call carries this start's activation token, as a plain second start's does.
  g_action_group_activate_action(G_ACTION_GROUP(application), kInstanceAction,
                                 g_variant_new_string(std::string(instance_command_name(command)).c_str()));
  return 0;
}

}  // namespace lumaro::shell::gtk
