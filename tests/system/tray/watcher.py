#!/usr/bin/python3
"""A StatusNotifierWatcher of the test's own on the session bus: the host a desktop panel would be.

It prints "registered SERVICE PATH" for the icon that registers, then its menu's labels as
"menu: LABEL | LABEL ...". Each line read on its standard input then is "menu", which prints
the menu again, or names an item that it chooses the way a panel does when the item is clicked (com.canonical.dbusmenu Event "clicked"),
printing "chose ID".
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def say(text):
    print(text, flush=True)


def labels(layout, out):
    item_id, props, children = layout
    if "label" in props:
        out.append((int(item_id), str(props["label"]), bool(props.get("enabled", True))))
    for child in children:
        labels(child, out)
    return out


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []
        self.menu = None

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append(f"{name}{path}")
        say(f"registered {name} {path}")
        self.StatusNotifierItemRegistered(f"{name}{path}")
        GLib.timeout_add(500, self.show, name, path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    def layout(self):
        _, tree = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        return labels(tree, [])

    def show(self, name=None, path=None):
        if name:
            item = self.bus.get_object(name, path)
            menu_path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
            self.menu = self.bus.get_object(name, menu_path)
        if self.menu:
            say("menu: " + " | ".join(label for _, label, _ in self.layout()))
        return False

    def choose(self, wanted):
        for item_id, label, enabled in self.layout() if self.menu else []:
            if label == wanted and enabled:
                self.menu.Event(item_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface=MENU)
                say(f"chose {item_id}")
                return
        say(f"no item {wanted}")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus)
    loop = GLib.MainLoop()

    def read(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        wanted = line.strip()
        if wanted == "menu":
            watcher.show()
        else:
            watcher.choose(wanted)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, read)
    say("watching")
    loop.run()
    del name


if __name__ == "__main__":
    sys.exit(main())
