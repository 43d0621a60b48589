#!/usr/bin/python3
"""Closes a window the way a window manager does when the person clicks its close button: the
client message WM_PROTOCOLS / WM_DELETE_WINDOW sent to the window's owner. Under a bare X server
(Xvfb, no window manager) nothing else would ask it.

Usage: close_window.py DISPLAY WINDOW_ID
"""
import sys

from Xlib import X, display
from Xlib.protocol import event


def main():
    screen, window_id = sys.argv[1], int(sys.argv[2], 0)
    d = display.Display(screen)
    window = d.create_resource_object("window", window_id)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    message = event.ClientMessage(window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=X.NoEventMask)
    d.flush()
    d.close()


if __name__ == "__main__":
    sys.exit(main())
