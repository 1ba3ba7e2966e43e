#!/usr/bin/python3
"""A desktop notification server for the private session bus: answers
org.freedesktop.Notifications like a notification daemon and appends every notification it is
asked to show to a log, one JSON line each (with the body as a server that reads markup shows it),
and every notification a program takes back to a second log (the first's path with ".closed"
added). A test plays the user through the method InvokeAction of the interface app.lumaro.Test: the
server then sends ActionInvoked as a daemon does when the user chooses one of a notification's
actions, after ActivationToken when the test gives a token."""
import html
import json
import re
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST = "app.lumaro.Test"


def shown_text(markup):
    """The text a server that reads the body as markup shows: the tags are dropped and the entities
    become their characters."""
    return html.unescape(re.sub(r"<[^>]*>", "", markup))


class Notifications(dbus.service.Object):
    def __init__(self, bus, log_path):
        super().__init__(bus, PATH)
        self.log_path = log_path
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        notification_id = int(replaces_id) or self.next_id
        if not replaces_id:
            self.next_id += 1
        # Actions come as pairs of key and label.
        pairs = [str(a) for a in actions]
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"id": notification_id, "replaces_id": int(replaces_id),
                                  "app_name": str(app_name), "summary": str(summary),
                                  "body": shown_text(str(body)), "icon": str(app_icon),
                                  "actions": dict(zip(pairs[::2], pairs[1::2])),
                                  "desktop_entry": str(hints.get("desktop-entry", "")),
                                  "time": time.time()}) + "\n")
        return dbus.UInt32(notification_id)

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        # As GNOME Shell, KDE Plasma, dunst and mako do, this server reads the body as markup.
        return ["body", "body-markup", "actions"]

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.signal(NAME, signature="us")
    def ActivationToken(self, notification_id, token):
        pass

    @dbus.service.method(TEST, in_signature="uss", out_signature="")
    def InvokeAction(self, notification_id, action_key, token):
        # A daemon that can hand over the focus sends its token first; it closes the notification
        # after the user chose an action (reason 2: dismissed).
        if token:
            self.ActivationToken(notification_id, token)
        self.ActionInvoked(notification_id, action_key)
        self.NotificationClosed(notification_id, 2)

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake-notifications", "lumaro-tests", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        with open(self.log_path + ".closed", "a", encoding="utf-8") as log:
            log.write(json.dumps({"id": int(notification_id), "time": time.time()}) + "\n")
        # As a daemon does: the notification is gone (reason 3: closed by a call).
        self.NotificationClosed(notification_id, 3)


def main():
    log_path, ready_path = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus)
    service = Notifications(bus, log_path)
    with open(ready_path, "w", encoding="utf-8") as ready:
        ready.write("ready\n")
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    main()
