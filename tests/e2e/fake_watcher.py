#!/usr/bin/python3
"""A tray's StatusNotifierWatcher for the private session bus: answers
org.kde.StatusNotifierWatcher like a desktop whose panel shows tray icons (a host is always
registered) and appends every item registered with it to a log, one JSON line each."""
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
PROPERTIES = "org.freedesktop.DBus.Properties"
ITEM_PATH = "/StatusNotifierItem"


class Watcher(dbus.service.Object):
    def __init__(self, bus, log_path):
        super().__init__(bus, PATH)
        self.bus = bus
        self.log_path = log_path
        self.items = []  # "service/path", in order of registration
        self.watches = {}

    @dbus.service.method(NAME, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender):
        # A service is a bus name (the item then lives at ITEM_PATH) or an object path of the caller.
        if service.startswith("/"):
            name, path = sender, str(service)
        else:
            name, path = str(service), ITEM_PATH
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"time": time.time(), "service": name, "path": path, "sender": str(sender)}) + "\n")
        item = name + path
        if item not in self.items:
            self.items.append(item)
        if name not in self.watches:
            self.watches[name] = self.bus.watch_name_owner(name, lambda owner, name=name: self._owner_changed(name, owner))
        self.StatusNotifierItemRegistered(item)

    def _owner_changed(self, name, owner):
        if owner:
            return
        self.watches.pop(name).cancel()
        for item in [i for i in self.items if i.startswith(name + "/")]:
            self.items.remove(item)
            self.StatusNotifierItemUnregistered(item)

    @dbus.service.method(NAME, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(NAME, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(NAME, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(NAME, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(NAME, signature="")
    def StatusNotifierHostUnregistered(self):
        pass

    def _properties(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        properties = self._properties()
        if interface != NAME or name not in properties:
            raise dbus.exceptions.DBusException(f"no property {interface}.{name}",
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        return properties[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._properties() if interface == NAME else {}


def main():
    log_path, ready_path = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, log_path)
    # The name comes last: whoever sees it can use the object at once.
    name = dbus.service.BusName(NAME, bus)
    with open(ready_path, "w", encoding="utf-8") as ready:
        ready.write("ready\n")
    GLib.MainLoop().run()
    del name, watcher


if __name__ == "__main__":
    main()
