#!/usr/bin/env python3
"""Answers the window's native file dialog as a user at the keyboard would (libX11 and libXtst only).

    file_chooser.py answer TITLE PATH   waits for the dialog titled TITLE, types PATH into its
                                        location field and accepts it
    file_chooser.py save TITLE PATH     the same for a save dialog: PATH replaces the proposed name
    file_chooser.py cancel TITLE        waits for the dialog and closes it with Escape"""
import ctypes
import os
import re
import subprocess
import sys
import time

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XKeycodeToKeysym.restype = ctypes.c_ulong
x11.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
x11.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

NAMES = {"/": "slash", "-": "minus", ".": "period", "_": "underscore", " ": "space", "~": "asciitilde"}


def window(title):
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    for line in tree.splitlines():
        found = re.match(r'\s*(0x[0-9a-f]+) "(.*)": ', line)
        if found and found.group(2) == title:
            xid = int(found.group(1), 16)
            info = subprocess.run(["xwininfo", "-id", hex(xid)], capture_output=True, text=True).stdout
            if "Map State: IsViewable" in info:
                return xid
    return None


def wait_for(title, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        xid = window(title)
        if xid is not None:
            return xid
        time.sleep(0.2)
    sys.exit(f"no dialog titled {title!r}")


def key(display, name, shift=False, control=False, alt=False):
    code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(name.encode()))
    modifiers = [m for m, on in (("Shift_L", shift), ("Control_L", control), ("Alt_L", alt)) if on]
    mod_codes = [x11.XKeysymToKeycode(display, x11.XStringToKeysym(m.encode())) for m in modifiers]
    for mod in mod_codes:
        xtst.XTestFakeKeyEvent(display, mod, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 0, 0)
    for mod in reversed(mod_codes):
        xtst.XTestFakeKeyEvent(display, mod, 0, 0)
    x11.XSync(display, 0)
    time.sleep(0.02)


def type_text(display, text):
    for char in text:
        name = NAMES.get(char, char)
        keysym = x11.XStringToKeysym(name.encode())
        code = x11.XKeysymToKeycode(display, keysym)
        shift = x11.XKeycodeToKeysym(display, code, 0) != keysym
        key(display, name, shift=shift)


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def photograph(display, path):
    """Writes the whole screen as a PNG, dialogs included, for a failure to be seen."""
    import struct
    import zlib
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                              ctypes.c_ulong, ctypes.c_int]
    x11.XDisplayWidth.argtypes = x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    width, height = x11.XDisplayWidth(display, 0), x11.XDisplayHeight(display, 0)
    image = x11.XGetImage(display, x11.XDefaultRootWindow(display), 0, 0, width, height, 0xFFFFFFFF, 2).contents
    raw = ctypes.string_at(image.data, image.bytes_per_line * height)
    rows = b"".join(b"\0" + bytes(raw[y * image.bytes_per_line + x * 4 + c] for x in range(width) for c in (2, 1, 0))
                    for y in range(height))
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def main():
    action, title = sys.argv[1], sys.argv[2]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("no X display")
    xid = wait_for(title)
    time.sleep(0.5)  # the dialog draws its file list first
    x11.XRaiseWindow(display, xid)
    x11.XSetInputFocus(display, xid, 2, 0)
    x11.XSync(display, 0)
    time.sleep(0.2)
    if action == "cancel":
        key(display, "Escape")
        return
    if action == "save":
        # A save dialog opens in its name field with part of the proposed name selected.
        key(display, "a", control=True)
        time.sleep(0.3)
    else:
        # The dialog opens on its list of recent files, where a typed folder cannot be chosen:
        # the home folder first, then the location field.
        key(display, "Home", alt=True)
        time.sleep(0.5)
        key(display, "l", control=True)
        time.sleep(0.3)
    type_text(display, sys.argv[3])
    time.sleep(0.3)
    # A folder typed in the location field is opened by the first Return and chosen by the next.
    for _ in range(4):
        key(display, "Return")
        time.sleep(0.8)
        if window(title) is None:
            return
    artifacts = os.environ.get("KEL_E2E_ARTIFACTS")
    if artifacts:
        photograph(display, os.path.join(artifacts, "file-chooser-failed.png"))
    sys.exit(f"the dialog {title!r} stayed open")


if __name__ == "__main__":
    main()
