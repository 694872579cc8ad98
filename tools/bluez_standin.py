#!/usr/bin/python3
# A stand-in for BlueZ on a private message bus, for checking the BlueZ back end by hand where
# no Bluetooth adapter is: one adapter, and one legacy DFU bootloader that shows up half a
# second after discovery starts, answers each request, sends a receipt every 10 packets and
# logs every call with the write types it saw. With --second-after SECONDS a second bootloader
# (another radio's, 0A:00:00:00:00:01) shows that long after discovery starts. Needs python3-gi
# and dbus-daemon.
#
#     dbus-daemon --session --nofork --print-address=1 > addr &
#     DBUS_SESSION_BUS_ADDRESS=$(head -1 addr) tools/bluez_standin.py &
#     DBUS_SYSTEM_BUS_ADDRESS=$(head -1 addr) build/vantrel-dev firmware ble-update --file pkg.zip
import sys

if "--help" in sys.argv or "-h" in sys.argv:
    with open(__file__) as me:
        for line in me.readlines()[1:]:
            if not line.startswith("#"):
                break
            print(line[2:].rstrip("\n"))
    sys.exit(0)

from gi.repository import Gio, GLib  # noqa: E402 (after --help, which needs no python3-gi)

DFU = "00001530-1212-efde-1523-785feabcd123"
CP = "00001531-1212-efde-1523-785feabcd123"
PK = "00001532-1212-efde-1523-785feabcd123"
AD = "/org/bluez/hci0"
DEV = AD + "/dev_0A_1B_2C_3D_4E_60"
DEV2 = AD + "/dev_0A_00_00_00_00_01"
SECOND_AFTER = float(sys.argv[sys.argv.index("--second-after") + 1]) if "--second-after" in sys.argv else None
SVC = DEV + "/service000a"
CPP = SVC + "/char000b"
PKP = SVC + "/char000d"

XML = """<node>
<interface name="org.freedesktop.DBus.ObjectManager"><method name="GetManagedObjects"><arg type="a{oa{sa{sv}}}" direction="out"/></method>
<signal name="InterfacesAdded"><arg type="o"/><arg type="a{sa{sv}}"/></signal></interface>
<interface name="org.bluez.Adapter1"><method name="SetDiscoveryFilter"><arg type="a{sv}" direction="in"/></method>
<method name="StartDiscovery"/><method name="StopDiscovery"/></interface>
<interface name="org.bluez.Device1"><method name="Connect"/><method name="Disconnect"/>
<property name="Connected" type="b" access="read"/></interface>
<interface name="org.bluez.GattCharacteristic1"><method name="StartNotify"/><method name="StopNotify"/>
<method name="WriteValue"><arg type="ay" direction="in"/><arg type="a{sv}" direction="in"/></method></interface>
</node>"""
node = Gio.DBusNodeInfo.new_for_xml(XML)
iface = {i.name: i for i in node.interfaces}
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
log = lambda *a: print("bluez:", *a, flush=True)

state = {"connected": False, "discovering": False, "added": False, "notify": False,
         "stage": "idle", "image": 0, "size": 0, "packets": 0, "writes": {}}

def v(sig, val):
    return GLib.Variant(sig, val)

def device_props():
    return {"Address": v("s", "0A:1B:2C:3D:4E:60"), "Name": v("s", "DfuTarg"),
            "Adapter": v("o", AD), "UUIDs": v("as", [DFU]), "RSSI": v("n", -50),
            "Connected": v("b", state["connected"]),
            "ServicesResolved": v("b", state["connected"])}

def second_props():
    return {"Address": v("s", "0A:00:00:00:00:01"), "Name": v("s", "AdaDFU"),
            "Adapter": v("o", AD), "UUIDs": v("as", [DFU]), "RSSI": v("n", -70),
            "Connected": v("b", False), "ServicesResolved": v("b", False)}

def objects():
    out = {AD: {"org.bluez.Adapter1": {"Address": v("s", "00:11:22:33:44:55")}}}
    if state.get("second"):
        out[DEV2] = {"org.bluez.Device1": second_props()}
    if state["added"]:
        out[DEV] = {"org.bluez.Device1": device_props()}
        out[SVC] = {"org.bluez.GattService1": {"UUID": v("s", DFU)}}
        out[CPP] = {"org.bluez.GattCharacteristic1": {"UUID": v("s", CP), "Flags": v("as", ["write", "notify"])}}
        out[PKP] = {"org.bluez.GattCharacteristic1": {"UUID": v("s", PK), "Flags": v("as", ["write-without-response"])}}
    return out

def changed(path, ifname, props):
    bus.emit_signal(None, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                    v("(sa{sv}as)", (ifname, props, [])))

def notify(data):
    if state["notify"]:
        changed(CPP, "org.bluez.GattCharacteristic1", {"Value": v("ay", bytes(data))})

def control(data):
    op = data[0]
    if op == 1: state["stage"] = "size"
    elif op == 2 and data[1] == 1: notify([0x10, 2, 1])
    elif op == 3: state["stage"] = "image"
    elif op == 4: notify([0x10, 4, 1])
    elif op == 5:
        log("activated after", state["packets"], "packets,", state["image"], "bytes")
        state["connected"] = False
        changed(DEV, "org.bluez.Device1", {"Connected": v("b", False)})

def packet(data):
    if state["stage"] == "size":
        state["size"] = int.from_bytes(data[8:12], "little")
        state["stage"] = "init"
        notify([0x10, 1, 1])
    elif state["stage"] == "image":
        state["image"] += len(data)
        state["packets"] += 1
        if state["packets"] % 10 == 0:
            notify([0x11] + list(state["image"].to_bytes(4, "little")))
        if state["image"] >= state["size"]:
            notify([0x10, 3, 1])

def call(conn, sender, path, ifname, method, params, inv):
    args = params.unpack()
    if method == "WriteValue":
        kind = args[1].get("type", "?")
        state["writes"][(path, kind)] = state["writes"].get((path, kind), 0) + 1
        (control if path == CPP else packet)(list(args[0]))
    elif method != "GetManagedObjects":
        log(method, path, args)
    if method == "GetManagedObjects":
        return inv.return_value(v("(a{oa{sa{sv}}})", (objects(),)))
    if method == "StartDiscovery":
        state["discovering"] = True
        def add():
            state["added"] = True
            bus.emit_signal(None, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                            v("(oa{sa{sv}})", (DEV, {"org.bluez.Device1": device_props()})))
            return False
        GLib.timeout_add(500, add)
        if SECOND_AFTER is not None:
            def add_second():
                state["second"] = True
                bus.emit_signal(None, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded",
                                v("(oa{sa{sv}})", (DEV2, {"org.bluez.Device1": second_props()})))
                return False
            GLib.timeout_add(int(SECOND_AFTER * 1000), add_second)
    if method == "Connect":
        state["connected"] = True
        changed(DEV, "org.bluez.Device1", {"Connected": v("b", True), "ServicesResolved": v("b", True)})
    if method == "StartNotify":
        state["notify"] = True
    if method == "Disconnect":
        log("write counts", state["writes"])
    inv.return_value(None)

def get_prop(conn, sender, path, ifname, name):
    return v("b", state["connected"])

bus.register_object("/", iface["org.freedesktop.DBus.ObjectManager"], call, None, None)
bus.register_object(AD, iface["org.bluez.Adapter1"], call, None, None)
bus.register_object(DEV, iface["org.bluez.Device1"], call, get_prop, None)
bus.register_object(DEV2, iface["org.bluez.Device1"], call, lambda *a: v("b", False), None)
for p in (CPP, PKP):
    bus.register_object(p, iface["org.bluez.GattCharacteristic1"], call, None, None)
Gio.bus_own_name_on_connection(bus, "org.bluez", 0, lambda *a: log("owns org.bluez"), None)
GLib.MainLoop().run()
