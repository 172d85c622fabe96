#!/usr/bin/python3
"""A status-notifier watcher with a host, as a desktop panel offers it, on the
session bus of the test, and the queries a test makes of the tray icons
registered with it.

    tray_host.py watch          owns org.kde.StatusNotifierWatcher until killed
    tray_host.py item PROPERTY  a property of the one registered icon
    tray_host.py labels         the labels of its menu, one a line, submenus indented
    tray_host.py click LABEL    chooses the menu item with that label"""
import sys
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def watch():
    items = []

    def call(connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            item = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
            if item not in items:
                items.append(item)
            connection.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (item,)))
        invocation.return_value(None)

    def get(connection, sender, path, interface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    def acquired(connection, name):
        connection.register_object("/StatusNotifierWatcher", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0],
                                   call, get, None)

    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.NONE, acquired, None, None)
    GLib.MainLoop().run()


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def the_item():
    for _ in range(100):
        reply = bus().call_sync(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), None,
                                Gio.DBusCallFlags.NONE, 5000, None)
        items = reply.unpack()[0]
        if items:
            name, _, path = items[0].partition("/")
            return name, "/" + path
        time.sleep(0.1)
    sys.exit("no tray icon registered")


def item_property(name):
    service, path = the_item()
    reply = bus().call_sync(service, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (ITEM, name)),
                            None, Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def layout():
    service, _ = the_item()
    menu = item_property("Menu")
    reply = bus().call_sync(service, menu, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), None,
                            Gio.DBusCallFlags.NONE, 5000, None)
    return service, menu, reply.unpack()[1]


def entries(node, depth=0):
    for child in node[2]:
        child_id, props, _ = child
        if props.get("visible", True) and "label" in props:
            yield depth, child_id, props["label"], props.get("enabled", True)
        yield from entries(child, depth + 1)


def main():
    command = sys.argv[1]
    if command == "watch":
        watch()
    elif command == "item":
        print(item_property(sys.argv[2]))
    elif command == "labels":
        for depth, _, label, enabled in entries(layout()[2]):
            print("  " * depth + label + ("" if enabled else " (disabled)"))
    elif command == "click":
        service, menu, root = layout()
        chosen = [child_id for _, child_id, label, _ in entries(root) if label == sys.argv[2]]
        if not chosen:
            sys.exit("no menu item " + sys.argv[2])
        bus().call_sync(service, menu, MENU, "Event",
                        GLib.Variant("(isvu)", (chosen[0], "clicked", GLib.Variant("s", ""), 0)), None,
                        Gio.DBusCallFlags.NONE, 5000, None)


main()
