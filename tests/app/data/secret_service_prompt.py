#!/usr/bin/python3
# Stand-in Secret Service on a test session bus whose one item is locked and whose unlock prompt is
# never answered, like a keyring prompt nobody sees. Each method called is appended as one line to
# the file named by argv[1] ("Prompt" once the client waits for the prompt); prints "ready".
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

record = sys.argv[1]
SERVICE = "org.freedesktop.Secret.Service"
ITEM = dbus.ObjectPath("/org/freedesktop/secrets/collection/login/1")
COLLECTION = dbus.ObjectPath("/org/freedesktop/secrets/collection/login")
PROMPT = dbus.ObjectPath("/org/freedesktop/secrets/prompt/p1")
NONE = dbus.ObjectPath("/")


def note(name):
    with open(record, "a") as f:
        f.write(name + "\n")


class NotSupported(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class Service(dbus.service.Object):
    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, payload):
        note("OpenSession")
        if algorithm != "plain":
            raise NotSupported("only plain")
        return dbus.String("", variant_level=1), dbus.ObjectPath("/org/freedesktop/secrets/session/s1")

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        note("SearchItems")
        return dbus.Array([], signature="o"), dbus.Array([ITEM], signature="o")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        note("Unlock")
        return dbus.Array([], signature="o"), PROMPT

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        note("ReadAlias")
        return COLLECTION

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Collections": dbus.Array([COLLECTION], signature="o")}


class Prompt(dbus.service.Object):
    # Shown, never completed.
    @dbus.service.method("org.freedesktop.Secret.Prompt", in_signature="s", out_signature="")
    def Prompt(self, window_id):
        note("Prompt")

    @dbus.service.method("org.freedesktop.Secret.Prompt", in_signature="", out_signature="")
    def Dismiss(self):
        note("Dismiss")


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.secrets", bus)
Service(bus, "/org/freedesktop/secrets")
Prompt(bus, PROMPT)
print("ready", flush=True)
GLib.MainLoop().run()
