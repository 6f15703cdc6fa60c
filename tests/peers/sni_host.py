#!/usr/bin/python3
"""A small StatusNotifierWatcher with (or, with --no-host, without) a registered host, for
the tray tests: it owns org.kde.StatusNotifierWatcher on the session bus and plays the
host's part on the items that register. It reads one command a line on standard input
and writes one JSON line for each result and each event on standard output:

  registered items  {"registered": "<bus name><path>"}
  NewToolTip/NewIcon of an item  {"signal": "NewToolTip"}
  pixmap     {"pixmap": [[width, height, bytes], ...]} of the first item's IconPixmap
  tooltip    {"tooltip": [icon, title, description]}
  props      {"props": {"ItemIsMenu": ..., "Id": ..., "Title": ..., "Menu": ...}}
  activate   calls Activate(0, 0): {"activated": 1}; activate2 twice at once: {"activated": 2}
  layout     {"layout": [...]} the menu's GetLayout, each item {label, type, submenu, children}
  click L    sends Event(id, "clicked") to the menu item labelled L: {"clicked": L}
  host on|off  registers or drops the host (the watcher's signals follow)
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    def __init__(self, bus, host):
        self.bus = bus
        self.host = host
        self.items = []  # (bus name, path)
        super().__init__(dbus.service.BusName(WATCHER, bus), "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append((name, path))
        for sig in ("NewToolTip", "NewIcon"):
            self.bus.add_signal_receiver(lambda *a, s=sig: out({"signal": s}), signal_name=sig,
                                         dbus_interface=ITEM, bus_name=name, path=path)
        out({"registered": name + path})
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostUnregistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(self.host),
            "RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
            "ProtocolVersion": dbus.Int32(0),
        }


def item(w):
    name, path = w.items[0]
    return w.bus.get_object(name, path, introspect=False)


def layout_of(node):
    _id, props, children = node
    return {
        "id": int(_id),
        "label": str(props.get("label", "")),
        "type": str(props.get("type", "standard")),
        "enabled": bool(props.get("enabled", True)),
        "submenu": str(props.get("children-display", "")) == "submenu",
        "children": [layout_of(c) for c in children],
    }


def menu_layout(w):
    obj = item(w)
    path = obj.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = w.bus.get_object(w.items[0][0], path, introspect=False)
    _rev, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    return menu, [layout_of(c) for c in root[2]]


def find(nodes, label):
    for n in nodes:
        if n["label"] == label:
            return n
        hit = find(n["children"], label)
        if hit:
            return hit
    return None


def command(w, line):
    parts = line.strip().split(" ", 1)
    cmd, arg = parts[0], (parts[1] if len(parts) > 1 else "")
    try:
        if cmd == "pixmap":
            px = item(w).Get(ITEM, "IconPixmap", dbus_interface=dbus.PROPERTIES_IFACE)
            out({"pixmap": [[int(a), int(b), len(c)] for a, b, c in px]})
        elif cmd == "tooltip":
            tip = item(w).Get(ITEM, "ToolTip", dbus_interface=dbus.PROPERTIES_IFACE)
            out({"tooltip": [str(tip[0]), str(tip[2]), str(tip[3])]})
        elif cmd == "props":
            props = item(w).GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
            out({"props": {k: (bool(v) if isinstance(v, dbus.Boolean) else str(v))
                           for k, v in props.items() if k in ("ItemIsMenu", "Id", "Title", "Menu", "Status")}})
        elif cmd in ("activate", "activate2"):
            obj = item(w)
            for _ in range(2 if cmd == "activate2" else 1):
                obj.Activate(0, 0, dbus_interface=ITEM)
            out({"activated": 2 if cmd == "activate2" else 1})
        elif cmd == "layout":
            out({"layout": menu_layout(w)[1]})
        elif cmd == "click":
            menu, nodes = menu_layout(w)
            node = find(nodes, arg)
            menu.Event(node["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface="com.canonical.dbusmenu")
            out({"clicked": arg})
        elif cmd == "host":
            w.host = arg == "on"
            (w.StatusNotifierHostRegistered if w.host else w.StatusNotifierHostUnregistered)()
            out({"host": w.host})
    except Exception as e:  # reported, the watcher keeps running
        out({"error": f"{cmd}: {e}"})


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    w = Watcher(bus, "--no-host" not in sys.argv)
    out({"ready": True})
    loop = GLib.MainLoop()

    def on_input(source, _cond):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        command(w, line)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    loop.run()


if __name__ == "__main__":
    main()
