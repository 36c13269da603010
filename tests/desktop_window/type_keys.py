#!/usr/bin/env python3
"""Types the text read from standard input into the X display's focused window as key
presses, through the XTest extension: the way a person's typing reaches the program (one key
event at a time), without the text passing through a WebDriver command. Letters, digits,
the blank, a line end (the Return key) and the escape character (the Escape key) only; the pointer is first moved to the screen's
centre, over the centred window, or with `--click X Y` to that point of the screen, where the
first button is then pressed and let go (a person's click into a field) and the field's text
selected (Control+A), so that the typed text replaces it.

    printf %s "$text" | DISPLAY=:99 python3 type_keys.py [--click X Y]
"""
import ctypes
import sys

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


def main():
    text = sys.stdin.read()
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("type_keys: cannot open the display")
    screen = x11.XDefaultScreen(display)
    click = len(sys.argv) == 4 and sys.argv[1] == "--click"
    if click:
        xtst.XTestFakeMotionEvent(display, screen, int(sys.argv[2]), int(sys.argv[3]), 0)
        xtst.XTestFakeButtonEvent(display, 1, 1, 0)
        xtst.XTestFakeButtonEvent(display, 1, 0, 0)
        # Control+A: what is typed replaces what the field held
        control = x11.XKeysymToKeycode(display, x11.XStringToKeysym(b"Control_L"))
        letter_a = x11.XKeysymToKeycode(display, x11.XStringToKeysym(b"a"))
        xtst.XTestFakeKeyEvent(display, control, 1, 0)
        xtst.XTestFakeKeyEvent(display, letter_a, 1, 0)
        xtst.XTestFakeKeyEvent(display, letter_a, 0, 0)
        xtst.XTestFakeKeyEvent(display, control, 0, 0)
    else:
        xtst.XTestFakeMotionEvent(display, screen, x11.XDisplayWidth(display, screen) // 2,
                                  x11.XDisplayHeight(display, screen) // 2, 0)
    for ch in text:
        if not (ch.isascii() and (ch.isalnum() or ch in " \n\x1b")):
            sys.exit("type_keys: only letters, digits, blanks, line ends and escapes")
        name = {" ": b"space", "\n": b"Return", "\x1b": b"Escape"}.get(ch, ch.lower().encode())
        keysym = x11.XStringToKeysym(name)
        code = x11.XKeysymToKeycode(display, keysym)
        shift = x11.XKeysymToKeycode(display, x11.XStringToKeysym(b"Shift_L"))
        if ch.isupper():
            xtst.XTestFakeKeyEvent(display, shift, 1, 0)
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
        if ch.isupper():
            xtst.XTestFakeKeyEvent(display, shift, 0, 0)
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)


if __name__ == "__main__":
    main()
