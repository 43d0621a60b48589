#!/usr/bin/python3
"""Draws the menu of a registered StatusNotifierItem as a desktop's indicator panel does (through
libdbusmenu-gtk, from the menu the item publishes on the bus) and saves the picture.

Usage: draw_menu.py BUS_NAME ITEM_PATH OUT.png   (DISPLAY and DBUS_SESSION_BUS_ADDRESS set)
Prints "drawn WIDTHxHEIGHT ITEMS" when the picture is saved.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("DbusmenuGtk3", "0.4")
from gi.repository import DbusmenuGtk3, Gdk, Gio, GLib, Gtk  # noqa: E402

ITEM = "org.kde.StatusNotifierItem"
# The panel's menu fills in as the layout arrives; this long without a change and it is whole.
SETTLE_MS = 1000


def menu_path(bus_name, item_path):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = bus.call_sync(bus_name, item_path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (ITEM, "Menu")), GLib.VariantType("(v)"),
                          Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def main():
    bus_name, item_path, out = sys.argv[1:4]
    Gtk.init([])
    menu = DbusmenuGtk3.Menu.new(bus_name, menu_path(bus_name, item_path))
    state = {"timer": 0, "failed": None, "open": False}
    loop = GLib.MainLoop()

    def save():
        window = menu.get_toplevel().get_window()
        if window is None or not window.is_viewable():
            state["failed"] = "the menu did not open"
            loop.quit()
            return False
        width, height = window.get_width(), window.get_height()
        picture = Gdk.pixbuf_get_from_window(window, 0, 0, width, height)
        if picture is None:
            state["failed"] = "the menu's window could not be read"
        else:
            picture.savev(out, "png", [], [])
            print(f"drawn {width}x{height} {len(menu.get_children())}", flush=True)
        loop.quit()
        return False

    def changed(*_):
        if state["timer"]:
            GLib.source_remove(state["timer"])
        state["timer"] = GLib.timeout_add(SETTLE_MS, save)

    # A strip at the top of the screen standing in for the panel, under which the menu opens.
    panel = Gtk.Window(type=Gtk.WindowType.POPUP)
    panel.move(0, 0)
    panel.set_default_size(24, 24)
    panel.show_all()

    def layout(*_):
        if not menu.get_children():
            return True
        if not state["open"]:
            state["open"] = True
            menu.popup_at_widget(panel, Gdk.Gravity.SOUTH_WEST, Gdk.Gravity.NORTH_WEST, None)
            menu.connect("size-allocate", changed)
        changed()
        return False

    GLib.timeout_add(200, layout)
    GLib.timeout_add_seconds(20, lambda: (state.update(failed="the menu never came"), loop.quit()))
    loop.run()
    if state["failed"]:
        print(state["failed"], file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
