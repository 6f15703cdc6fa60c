#!/usr/bin/env python3
"""Holds a passive grab of one key combination on the root window, as another program
would, until it is killed. Usage: grab_keys.py <keysym name> <modifier mask>
Prints "grabbed" once the server has accepted the grab."""
import ctypes
import signal
import sys
import time

x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XStringToKeysym.restype = ctypes.c_ulong
x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

d = x.XOpenDisplay(None)
if not d:
    sys.exit("no display")
code = x.XKeysymToKeycode(d, x.XStringToKeysym(sys.argv[1].encode()))
mods = int(sys.argv[2], 0)
root = x.XDefaultRootWindow(d)
for lock in (0, 2, 16, 18):  # plain, Caps Lock, Num Lock, both
    x.XGrabKey(d, code, mods | lock, root, 1, 1, 1)
x.XSync(d, 0)
print("grabbed", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    time.sleep(3600)
