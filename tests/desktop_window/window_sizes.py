#!/usr/bin/env python3
"""Prints the X display's mapped top-level windows, one a line as "WIDTHxHEIGHT+X+Y NAME", and
first the screen's own size as "screen WIDTHxHEIGHT": what a person sees of the program's
windows and dialogs, whatever drew them.

    DISPLAY=:99 python3 window_sizes.py
"""
import ctypes
import sys

x11 = ctypes.CDLL("libX11.so.6")


class WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("screen", ctypes.c_void_p)]


x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                           ctypes.POINTER(ctypes.c_uint)]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(WindowAttributes)]
x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
IS_VIEWABLE = 2


def main():
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("window_sizes: cannot open the display")
    root = x11.XDefaultRootWindow(display)
    screen = WindowAttributes()
    x11.XGetWindowAttributes(display, root, ctypes.byref(screen))
    print(f"screen {screen.width}x{screen.height}")
    root_out, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if x11.XQueryTree(display, root, ctypes.byref(root_out), ctypes.byref(parent), ctypes.byref(children),
                      ctypes.byref(count)):
        for i in range(count.value):
            attributes = WindowAttributes()
            x11.XGetWindowAttributes(display, children[i], ctypes.byref(attributes))
            if attributes.map_state != IS_VIEWABLE or attributes.override_redirect:
                continue
            name = ctypes.c_char_p()
            x11.XFetchName(display, children[i], ctypes.byref(name))
            title = name.value.decode("utf-8", "replace") if name.value else ""
            if name.value:
                x11.XFree(name)
            print(f"{attributes.width}x{attributes.height}+{attributes.x}+{attributes.y} {title}")
        if children:
            x11.XFree(children)
    x11.XCloseDisplay(display)


if __name__ == "__main__":
    main()
