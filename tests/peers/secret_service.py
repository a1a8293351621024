#!/usr/bin/python3
"""A stand-in for the Secret Service (org.freedesktop.secrets) on the session bus it is given.

It speaks the org.freedesktop.Secret.* API the way libsecret calls it: a "plain" transfer
session, the "default" alias naming one collection, items with attributes, searches that list
locked and unlocked items apart, GetSecrets, Unlock with prompts, CreateItem (with replace) and
Delete. It exists only for what the real gnome-keyring cannot be made to do unattended; the
behaviour is switched at run time through the control interface org.dorv.test.SecretService
(method SetFlags, array of flag names):

  locked         every item and the collection are locked; an unlock prompt is dismissed
  fail           every Secret Service call fails
  silent-delete  Item.Delete answers success and removes nothing
  fail-store     CreateItem fails
  held-read      GetSecret/GetSecrets answer once the flag is cleared (the daemon keeps serving
                 meanwhile)

Usage: secret_service.py [--ready-file PATH]. The file is written once the name is owned.
Nothing is persisted; the daemon ends with its bus.
"""

import argparse
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"
ITEM_IFACE = "org.freedesktop.Secret.Item"
SESSION_IFACE = "org.freedesktop.Secret.Session"
PROMPT_IFACE = "org.freedesktop.Secret.Prompt"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
CONTROL_IFACE = "org.dorv.test.SecretService"
COLLECTION_PATH = ROOT + "/collection/login"


class Failed(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.Failed"


class NotSupported(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class IsLocked(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.IsLocked"


class NoSuchObject(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.NoSuchObject"


class State:
    def __init__(self):
        self.flags = set()
        self.held_answers = []
        self.items = {}  # path -> Item
        self.counter = 0
        self.sessions = 0
        self.prompts = 0

    def check(self):
        if "fail" in self.flags:
            raise Failed("the fake Secret Service refuses every call")

    @property
    def locked(self):
        return "locked" in self.flags


STATE = State()


class PropertiesObject(dbus.service.Object):
    """Answers org.freedesktop.DBus.Properties from `props()`: {interface: {name: value}}."""

    def props(self):
        return {}

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        STATE.check()
        return self.props()[interface][name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        STATE.check()
        return self.props().get(interface, {})

    @dbus.service.method(PROPS_IFACE, in_signature="ssv")
    def Set(self, interface, name, value):
        STATE.check()
        raise Failed("read-only property")

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Session(dbus.service.Object):
    @dbus.service.method(SESSION_IFACE)
    def Close(self):
        self.remove_from_connection()


class Prompt(dbus.service.Object):
    """Completes dismissed when anything is locked (nobody types the password), else with
    `result` as its value."""

    def __init__(self, bus, path, on_complete):
        super().__init__(bus, path)
        self.on_complete = on_complete

    @dbus.service.method(PROMPT_IFACE, in_signature="s")
    def Prompt(self, window_id):
        STATE.check()

        def finish():
            dismissed, result = self.on_complete()
            self.Completed(dismissed, result)
            self.remove_from_connection()
            return False

        GLib.idle_add(finish)

    @dbus.service.method(PROMPT_IFACE)
    def Dismiss(self):
        self.Completed(True, dbus.Array([], signature="o", variant_level=1))

    @dbus.service.signal(PROMPT_IFACE, signature="bv")
    def Completed(self, dismissed, result):
        pass


def new_prompt(bus, on_complete):
    STATE.prompts += 1
    path = "%s/prompt/p%d" % (ROOT, STATE.prompts)
    Prompt(bus, path, on_complete)
    return dbus.ObjectPath(path)


def secret_struct(session, value):
    return dbus.Struct(
        (dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(value), "text/plain"),
        signature="oayays",
    )


class Item(PropertiesObject):
    def __init__(self, bus, path, label, attributes, value):
        super().__init__(bus, path)
        self.path = path
        self.label = label
        self.attributes = dict(attributes)
        self.value = bytes(value)
        self.created = GLib.get_real_time() // 1000000

    def props(self):
        return {
            ITEM_IFACE: {
                "Locked": dbus.Boolean(STATE.locked),
                "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
                "Label": dbus.String(self.label),
                "Created": dbus.UInt64(self.created),
                "Modified": dbus.UInt64(self.created),
            }
        }

    @dbus.service.method(ITEM_IFACE, out_signature="o")
    def Delete(self):
        STATE.check()
        if STATE.locked:
            raise IsLocked("the item is locked")
        if "silent-delete" not in STATE.flags:
            STATE.items.pop(self.path, None)
            self.remove_from_connection()
        return dbus.ObjectPath("/")

    @dbus.service.method(ITEM_IFACE, in_signature="o", out_signature="(oayays)",
                         async_callbacks=("reply", "error"))
    def GetSecret(self, session, reply, error):
        try:
            STATE.check()
            if STATE.locked:
                raise IsLocked("the item is locked")
        except dbus.exceptions.DBusException as e:
            error(e)
            return
        answer = secret_struct(session, self.value)
        later(lambda: reply(answer))

    @dbus.service.method(ITEM_IFACE, in_signature="(oayays)")
    def SetSecret(self, secret):
        STATE.check()
        if STATE.locked:
            raise IsLocked("the item is locked")
        self.value = bytes(secret[2])


def later(answer):
    if "held-read" in STATE.flags:
        STATE.held_answers.append(answer)
    else:
        answer()


def matches(item, attributes):
    return all(item.attributes.get(k) == v for k, v in attributes.items())


class Collection(PropertiesObject):
    # libsecret addresses the default collection by its alias path as well.
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def __init__(self, bus):
        super().__init__(bus, COLLECTION_PATH)
        self.add_to_connection(bus, ROOT + "/aliases/default")
        self.bus = bus

    def props(self):
        return {
            COLLECTION_IFACE: {
                "Items": dbus.Array([dbus.ObjectPath(p) for p in STATE.items], signature="o"),
                "Label": dbus.String("Login"),
                "Locked": dbus.Boolean(STATE.locked),
                "Created": dbus.UInt64(0),
                "Modified": dbus.UInt64(0),
            }
        }

    @dbus.service.method(COLLECTION_IFACE, out_signature="o")
    def Delete(self):
        STATE.check()
        raise Failed("the fake keeps its collection")

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        STATE.check()
        return dbus.Array([dbus.ObjectPath(p) for p, i in STATE.items.items() if matches(i, attributes)],
                          signature="o")

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        STATE.check()
        if STATE.locked:
            raise IsLocked("the collection is locked")
        if "fail-store" in STATE.flags:
            raise Failed("the fake Secret Service refuses to store")
        attributes = dict(properties.get(ITEM_IFACE + ".Attributes", {}))
        label = str(properties.get(ITEM_IFACE + ".Label", ""))
        if replace:
            for path, item in STATE.items.items():
                if item.attributes == attributes:
                    item.value = bytes(secret[2])
                    item.label = label
                    return dbus.ObjectPath(path), dbus.ObjectPath("/")
        STATE.counter += 1
        path = "%s/i%d" % (COLLECTION_PATH, STATE.counter)
        STATE.items[path] = Item(self.bus, path, label, attributes, secret[2])
        return dbus.ObjectPath(path), dbus.ObjectPath("/")


class Service(PropertiesObject):
    def __init__(self, bus):
        super().__init__(bus, ROOT)
        self.bus = bus
        self.collection = Collection(bus)

    def props(self):
        return {SERVICE_IFACE: {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION_PATH)], signature="o")}}

    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, argument):
        STATE.check()
        if algorithm != "plain":
            raise NotSupported("only the plain algorithm")
        STATE.sessions += 1
        path = "%s/session/s%d" % (ROOT, STATE.sessions)
        Session(self.bus, path)
        return dbus.String("", variant_level=1), dbus.ObjectPath(path)

    @dbus.service.method(SERVICE_IFACE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, properties, alias):
        STATE.check()
        return dbus.ObjectPath(COLLECTION_PATH), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        STATE.check()
        found = [dbus.ObjectPath(p) for p, i in STATE.items.items() if matches(i, attributes)]
        empty = dbus.Array([], signature="o")
        if STATE.locked:
            return empty, dbus.Array(found, signature="o")
        return dbus.Array(found, signature="o"), empty

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        STATE.check()
        if not STATE.locked:
            return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")
        # Nobody answers the password dialog: the prompt completes dismissed.
        prompt = new_prompt(self.bus, lambda: (True, dbus.Array([], signature="o", variant_level=1)))
        return dbus.Array([], signature="o"), prompt

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Lock(self, objects):
        STATE.check()
        return dbus.Array([], signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE_IFACE, in_signature="aoo", out_signature="a{o(oayays)}",
                         async_callbacks=("reply", "error"))
    def GetSecrets(self, items, session, reply, error):
        try:
            STATE.check()
        except dbus.exceptions.DBusException as e:
            error(e)
            return
        answer = dbus.Dictionary(signature="o(oayays)")
        if not STATE.locked:
            for path in items:
                item = STATE.items.get(str(path))
                if item is not None:
                    answer[dbus.ObjectPath(path)] = secret_struct(session, item.value)
        later(lambda: reply(answer))

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        STATE.check()
        return dbus.ObjectPath(COLLECTION_PATH if name == "default" else "/")

    @dbus.service.method(SERVICE_IFACE, in_signature="so")
    def SetAlias(self, name, collection):
        STATE.check()

    @dbus.service.method(CONTROL_IFACE, in_signature="as")
    def SetFlags(self, flags):
        known = {"locked", "fail", "silent-delete", "fail-store", "held-read"}
        unknown = set(map(str, flags)) - known
        if unknown:
            raise Failed("unknown flags: %s" % ", ".join(sorted(unknown)))
        STATE.flags = set(map(str, flags))
        if "held-read" not in STATE.flags:
            held, STATE.held_answers = STATE.held_answers, []
            for answer in held:
                answer()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ready-file")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Service(bus)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write("ready\n")
    loop = GLib.MainLoop()
    bus.call_on_disconnection(lambda _conn: loop.quit())
    loop.run()
    del name
    return 0


if __name__ == "__main__":
    sys.exit(main())
