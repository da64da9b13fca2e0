#!/usr/bin/python3
# Reads and drives the exported menu of the one registered tray item.
#   tray_client.py labels          -> JSON list of the menu's item labels, in order
#   tray_client.py click N         -> clicks the N-th item (0-based)
#   tray_client.py title           -> the item's Title property
import json
import sys

import dbus

bus = dbus.SessionBus()
watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                    dbus_interface=dbus.PROPERTIES_IFACE)
if len(items) != 1:
    print(json.dumps({"error": "items", "items": [str(i) for i in items]}))
    sys.exit(2)
item = str(items[0])
slash = item.index("/")
name, path = item[:slash], item[slash:]
obj = bus.get_object(name, path)
props = dbus.Interface(obj, dbus.PROPERTIES_IFACE)
if sys.argv[1] == "title":
    print(json.dumps(str(props.Get("org.kde.StatusNotifierItem", "Title"))))
    sys.exit(0)
menu_path = props.Get("org.kde.StatusNotifierItem", "Menu")
menu = dbus.Interface(bus.get_object(name, menu_path), "com.canonical.dbusmenu")
menu.AboutToShow(0)
revision, layout = menu.GetLayout(0, -1, [])
children = [(int(c[0]), str(c[1].get("label", ""))) for c in layout[2]]
if sys.argv[1] == "labels":
    print(json.dumps([label for _, label in children], ensure_ascii=False))
elif sys.argv[1] == "click":
    ident = children[int(sys.argv[2])][0]
    menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
    print(json.dumps("clicked"))
