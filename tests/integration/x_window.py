#!/usr/bin/env python3
"""The test's view of a top-level X window by its title, as a window manager
would see it (standard library and libX11 only).

    x_window.py state TITLE   "shown" or "hidden" (a window never shown has no X window yet)
    x_window.py close TITLE   asks the window to close, as a title bar's close button does"""
import ctypes
import re
import subprocess
import sys


def window(title):
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    for line in tree.splitlines():
        found = re.match(r'\s*(0x[0-9a-f]+) "(.*)": ', line)
        if found and found.group(2) == title:
            return int(found.group(1), 16)
    return None


def state(title):
    xid = window(title)
    if xid is None:
        return "hidden"
    info = subprocess.run(["xwininfo", "-id", hex(xid)], capture_output=True, text=True, check=True).stdout
    return "shown" if "Map State: IsViewable" in info else "hidden"


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def close(title):
    xid = window(title)
    if xid is None:
        sys.exit("no window " + title)
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = xid
    event.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(display, xid, 0, 0, ctypes.byref(event))
    x.XFlush(display)
    x.XCloseDisplay(display)


{"state": lambda t: print(state(t)), "close": close}[sys.argv[1]](sys.argv[2])
