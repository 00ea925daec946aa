#!/usr/bin/python3
"""D-Bus client of the automation objects, for the tests. Prints one JSON object.

usage: automation_client.py <bus address> <command> [args...]
  introspect              members of every creatable class: {class: {member: [in, out]}}
  files <folder> <bmpdir> walks the log files below folder and reads every getter
  errors                  error names of calls that must fail
  swap <file> <other>     opens <file> in a K7Log, then renames <other> over it and reads the
                          first message: {"Type": type of that message}
  hold <n>                creates up to n objects (until one is refused), prints how many and
                          the error of one more, and waits for stdin to close
  openlog <file>          a K7Log of the file: its Count and the type of its last message
  live <port> <com> <values> [stall]
                          starts a K7LiveLog on COM <com> of this PC's server, prints
                          "started", then collects newValue and newMessage events until it has
                          <values> values and a seam-end message; prints them in order. With
                          "stall" it never reads the bus after starting and waits for stdin.
  draw <bmp>              a seam message's part as HTML table and bitmap, then one more call
"""
import json
import os
import sys
import xml.etree.ElementTree as ET
from html.parser import HTMLParser

import dbus

if sys.argv[2] == "live":
    import dbus.mainloop.glib
    from gi.repository import GLib
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

NAME = "org.k7tool.K7Tool"
PRE = "org.k7tool.K7Tool."
bus = dbus.bus.BusConnection(sys.argv[1])
module = dbus.Interface(bus.get_object(NAME, "/org/k7tool/K7Tool"), PRE + "Module")


def obj(path, iface):
    return dbus.Interface(bus.get_object(NAME, path), PRE + iface)


def create(name, iface):
    return obj(module.CreateObject(name), iface)


def err(f):
    try:
        f()
        return "ok"
    except dbus.exceptions.DBusException as e:
        return e.get_dbus_name()


def py(v):
    if isinstance(v, (dbus.Double, float)):
        return round(float(v), 6)
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    return int(v)


class Cells(HTMLParser):
    def __init__(self):
        super().__init__()
        self.tables = self.rows = self.cells = 0
        self.text = []

    def handle_starttag(self, tag, attrs):
        self.tables += tag == "table"
        self.rows += tag == "tr"
        self.cells += tag in ("td", "th")

    def handle_data(self, data):
        if data.strip():
            self.text.append(data.strip())


def introspect():
    out = {}
    for cls in ["K7LiveLog", "K7Log", "K7LogMsg", "K7LogValue", "K7LogValues", "K7Logs", "K7SvrInfo", "K7SvrList"]:
        path = module.CreateObject(cls)
        xml = bus.get_object(NAME, path).Introspect(dbus_interface="org.freedesktop.DBus.Introspectable")
        members = {}
        for itf in ET.fromstring(xml).findall("interface"):
            if not itf.get("name").startswith(PRE):
                continue
            for m in itf:
                ins = "".join(a.get("type") for a in m.findall("arg") if a.get("direction", "in") == "in" and m.tag == "method")
                outs = "".join(a.get("type") for a in m.findall("arg") if a.get("direction") == "out" or m.tag == "signal")
                members[itf.get("name")[len(PRE):] + "." + m.get("name")] = [ins, outs]
        out[cls] = members
        obj(path, "Object").Release()
    return out


VALUE_GETTERS = ["AlarmShown", "RoraZaze", "CoolingWaterOk", "Energy", "From", "Group", "HasAngleInterface",
                 "HasRoraZaze", "HasEnergy", "HasZoduDaz", "HasMotor1", "HasMotor2", "HasRobotSpeed",
                 "Motor1Current", "Motor2Current", "PartNumber", "Program", "ReadyToGo", "RobotSpeed",
                 "RotationAngle", "SafetyGasOk", "SampleInterval", "WeldingCurrent", "WeldingVoltage",
                 "WIGBurnerDistance", "WireFeed1", "WireFeed2", "WireFeedRunning", "WireOk", "SeamNumber"]


def message(path, bmpdir, tag):
    m = obj(path, "IK7LogMsg")
    d = {}
    for g in ["Type", "Alarm", "ComPort", "Date", "From", "Group", "Info", "Part", "Program", "Seam"]:
        try:
            d[g] = py(getattr(m, g)())
        except dbus.exceptions.DBusException as e:
            d[g] = e.get_dbus_name()
    d["Values"] = err(m.Values)
    data = str(m.Data())
    d["DataLen"] = len(data)
    copy = create("K7Tool.K7LogMsg", "IK7LogMsg")
    copy.SetData(data)
    d["CopyType"], d["CopyFrom"] = py(copy.Type()), py(copy.From())
    bad = data[:-33] + ("0" if data[-33] != "0" else "1") + data[-32:]
    d["BadDigit"] = err(lambda: copy.SetData(bad))
    d["UpperDigest"] = err(lambda: copy.SetData(data[:-32] + data[-32:].upper()))
    if d["Type"] == 1:
        vals = obj(m.Values(), "IK7LogValues")
        n = int(vals.Count())
        d["Count"] = n
        d["ValuesInfo"] = {g: py(getattr(vals, g)()) for g in ["From", "HasEnergy", "HasMotor2", "SampleInterval"]}
        d["LogValueN"] = err(lambda: vals.LogValue(n))
        d["Samples"] = []
        for i in range(n):
            v = obj(vals.LogValue(i), "IK7LogValue")
            d["Samples"].append({g: py(getattr(v, g)()) for g in VALUE_GETTERS})
        d["PartData"] = len(str(m.K7PartData()))
        cells = Cells()
        cells.feed(str(m.K7PartAsHTMLTable()))
        d["Html"] = {"tables": cells.tables, "rows": cells.rows, "cells": cells.cells}
        bmp = os.path.join(bmpdir, tag + ".bmp")
        with open(bmp, "wb") as f:
            d["PartBitmap"] = err(lambda: m.SaveK7PartBitmap(dbus.types.UnixFd(f)))
        d["PartBitmapFile"] = bmp
        values = os.path.join(bmpdir, tag + "_values.bmp")
        with open(values, "wb") as f:
            d["ValuesBitmap"] = err(lambda: m.SaveValuesBitmap(dbus.types.UnixFd(f)))
        d["ValuesBitmapFile"] = values
    else:
        with open(os.path.join(bmpdir, "none.bmp"), "wb") as f:
            d["PartBitmap"] = err(lambda: m.SaveK7PartBitmap(dbus.types.UnixFd(f)))
            d["ValuesBitmap"] = err(lambda: m.SaveValuesBitmap(dbus.types.UnixFd(f)))
        d["HtmlTable"] = err(m.K7PartAsHTMLTable)
    return d


def files(folder, bmpdir):
    logs = create("K7Tool.K7Logs", "IK7Logs")
    logs.SetFolder(folder)
    out = {"Folder": str(logs.Folder()), "Count": int(logs.Count()), "LogMinus1": err(lambda: logs.Log(-1)), "files": {}}
    for i in range(int(logs.Count())):
        path = logs.Log(i)
        log = obj(path, "IK7Log")
        try:
            name = os.path.relpath(str(log.FileName()), folder)
        except dbus.exceptions.DBusException:
            name = "unopened"  # FileName too fails on an object whose file did not index
        f = {}
        for g in ["Count", "Date", "InventoryNum", "PartSerialNum", "K7pComPort", "K7pFirmwareVersion", "K7pSerialNum", "Version"]:
            try:
                f[g] = py(getattr(log, g)())
            except dbus.exceptions.DBusException as e:
                f[g] = e.get_dbus_name()
        if isinstance(f["Count"], int):
            f["LogMsgCount"] = err(lambda: log.LogMsg(f["Count"]))
            f["msgs"] = [message(log.LogMsg(j), bmpdir, name.replace("/", "_") + str(j)) for j in range(f["Count"])]
        out["files"][name] = f
    return out


def swap(path, other):
    log = create("K7Log", "IK7Log")
    log.SetFileName(path)
    os.replace(other, path)
    return {"Type": py(obj(log.LogMsg(0), "IK7LogMsg").Type())}


def errors():
    e = {}
    e["ProgIdSvrInfo"] = err(lambda: module.CreateObject("K7Tool.K7SvrInfo"))
    e["ClsidSvrInfo"] = err(lambda: module.CreateObject("{84F08513-4F74-4359-8726-64FB4DF8DD57}"))
    e["ProgIdLogs"] = err(lambda: module.CreateObject("K7Tool.K7Logs.1"))
    e["ClassName"] = err(lambda: module.CreateObject("CK7LogMsg"))
    e["Unknown"] = err(lambda: module.CreateObject("K7Tool.Nothing"))
    log = create("K7Log", "IK7Log")
    e["ClosedCount"] = err(log.Count)
    e["WrongSignature"] = err(lambda: bus.call_blocking(NAME, log.object_path, PRE + "IK7Log", "LogMsg", "s", ["x"]))
    msg = create("K7LogMsg", "IK7LogMsg")
    e["EmptyMsgType"] = err(msg.Type)
    e["EmptyMsgFrom"] = err(msg.From)
    e["ShortData"] = err(lambda: msg.SetData("00" * 4 + "0" * 32))
    # Another caller may not use this caller's object.
    other = dbus.bus.BusConnection(sys.argv[1])
    e["OtherCaller"] = err(lambda: other.call_blocking(NAME, msg.object_path, PRE + "IK7LogMsg", "From", "", []))
    released = create("K7LogValue", "IK7LogValue")
    obj(released.object_path, "Object").Release()
    e["AfterRelease"] = err(released.From)
    return e


def hold(n):
    paths, over = [], None
    for _ in range(n):
        try:
            paths.append(module.CreateObject("K7LogValue"))
        except dbus.exceptions.DBusException as e:
            over = e.get_dbus_name()
            break
    if over is None:
        over = err(lambda: module.CreateObject("K7LogValue"))
    print(json.dumps({"created": len(paths), "over": over}), flush=True)
    sys.stdin.read()
    return None


def live(port, com, values, stall):
    ll = create("K7LiveLog", "IK7LiveLog")
    events = []
    loop = GLib.MainLoop()
    state = {"values": 0, "ended": False}

    def done():
        if state["values"] >= values and state["ended"]:
            loop.quit()

    def on_value(path):
        v = obj(path, "IK7LogValue")
        events.append({"kind": "value", "current": int(v.WeldingCurrent()), "part": int(v.PartNumber()),
                       "motor1": py(v.Motor1Current()), "from": str(v.From())})
        state["values"] += 1
        done()

    def on_message(path):
        m = obj(path, "IK7LogMsg")
        e = {"kind": "message", "type": int(m.Type()), "from": str(m.From())}
        if e["type"] == 1:
            e["count"] = int(obj(m.Values(), "IK7LogValues").Count())
        events.append(e)
        state["ended"] = state["ended"] or e["type"] == 5
        done()

    ifc = PRE + "_IK7LiveLogEvents"
    bus.add_signal_receiver(on_value, signal_name="newValue", dbus_interface=ifc, path=ll.object_path)
    bus.add_signal_receiver(on_message, signal_name="newMessage", dbus_interface=ifc, path=ll.object_path)
    # I2 arguments: ports above 32767 travel as negative numbers.
    ll.Start("127.0.0.1", dbus.Int16(port - 65536 if port > 32767 else port), dbus.Int16(com))
    print("started", flush=True)
    if stall:
        sys.stdin.read()
        return
    GLib.timeout_add_seconds(120, loop.quit)  # a guard, not a measure: the test fails on what is missing
    loop.run()
    print(json.dumps(events), flush=True)


def draw(bmp):
    """A seam message drawn by the server: its part as an HTML table and as a bitmap. Waits
    for the server to own its name first; afterwards the server must still answer."""
    import hashlib
    import struct
    import time
    for _ in range(400):
        if bus.name_has_owner(NAME):
            break
        time.sleep(0.05)
    rec = struct.pack('<QBBBBBBBB', 133485000000000000, 1, 1, 5, 2, 0, 4, 0, 3)
    info = bytearray(272)
    struct.pack_into('<IH', info, 0, 0, 10)
    info[4 + 2 + 10:4 + 2 + 20] = b'PART NAME\0'
    block = "draw".encode("utf-16-le") + b"\0\0" + rec + bytes(info)
    m = create("K7LogMsg", "IK7LogMsg")
    m.SetData(block.hex().upper() + hashlib.md5(block).hexdigest())
    html = str(m.K7PartAsHTMLTable())
    with open(bmp, "wb") as f:
        m.SaveK7PartBitmap(dbus.types.UnixFd(f))
    return {"html": len(html), "bmp": os.path.getsize(bmp), "after": py(m.Type())}


def openlog(name):
    log = create("K7Log", "IK7Log")
    log.SetFileName(name)
    n = int(log.Count())
    last = obj(log.LogMsg(n - 1), "IK7LogMsg")
    return {"count": n, "lastType": py(last.Type())}


cmd = sys.argv[2]
if cmd == "openlog":
    print(json.dumps(openlog(sys.argv[3])))
elif cmd == "draw":
    print(json.dumps(draw(sys.argv[3])))
elif cmd == "introspect":
    print(json.dumps(introspect()))
elif cmd == "files":
    print(json.dumps(files(sys.argv[3], sys.argv[4])))
elif cmd == "errors":
    print(json.dumps(errors()))
elif cmd == "swap":
    print(json.dumps(swap(sys.argv[3], sys.argv[4])))
elif cmd == "live":
    live(int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), len(sys.argv) > 6 and sys.argv[6] == "stall")
elif cmd == "hold":
    hold(int(sys.argv[3]))
