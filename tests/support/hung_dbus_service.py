#!/usr/bin/env python3
"""A desktop service that hangs: owns the given bus names on the session bus
($DBUS_SESSION_BUS_ADDRESS) and never answers a call, like a Secret Service or a notification
daemon that is stuck. Every call to it waits until the caller gives up.

    hung_dbus_service.py NAME [NAME...]

Prints "owned NAME" once the bus has given it each name, then stays until it is ended. Only the
standard library: the D-Bus wire format for the few messages it sends is written out here."""

import os
import socket
import struct
import sys


def _pad(data, boundary):
    return data + b"\0" * (-len(data) % boundary)


def _string(data, text):
    raw = text.encode()
    return _pad(data, 4) + struct.pack("<I", len(raw)) + raw + b"\0"


def _method_call(serial, member, body_signature="", body=b""):
    """A call of org.freedesktop.DBus.MEMBER on the bus itself."""
    fields = b""
    for code, kind, value in ((1, "o", "/org/freedesktop/DBus"),
                              (2, "s", "org.freedesktop.DBus"), (3, "s", member),
                              (6, "s", "org.freedesktop.DBus")):
        fields = _pad(fields, 8) + struct.pack("<B", code) + b"\x01" + kind.encode() + b"\0"
        fields = _string(fields, value)
    if body_signature:
        raw = body_signature.encode()
        fields = _pad(fields, 8) + struct.pack("<B", 8) + b"\x01g\0" + struct.pack("<B", len(raw)) \
            + raw + b"\0"
    header = struct.pack("<cBBBII", b"l", 1, 0, 1, len(body), serial) + \
        struct.pack("<I", len(fields)) + fields
    return _pad(header, 8) + body


def _connect(address):
    for part in address.split(";"):
        kind, _, options = part.partition(":")
        values = dict(o.split("=", 1) for o in options.split(",") if "=" in o)
        if kind != "unix":
            continue
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if "path" in values:
            sock.connect(values["path"])
        elif "abstract" in values:
            sock.connect("\0" + values["abstract"])
        else:
            continue
        return sock
    raise SystemExit(f"no unix socket address in {address!r}")


def main(names):
    sock = _connect(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    sock.sendall(b"\0AUTH EXTERNAL " + str(os.geteuid()).encode().hex().encode() + b"\r\n")
    reply = b""
    while not reply.endswith(b"\r\n"):
        reply += sock.recv(1)
    if not reply.startswith(b"OK "):
        raise SystemExit(f"the bus refused us: {reply!r}")
    sock.sendall(b"BEGIN\r\n")
    sock.sendall(_method_call(1, "Hello"))
    for serial, name in enumerate(names, start=2):
        # Flags 4: do not queue; the name is ours or the call fails.
        body = _pad(_string(b"", name), 4) + struct.pack("<I", 4)
        sock.sendall(_method_call(serial, "RequestName", "su", body))
    for name in names:
        print(f"owned {name}", flush=True)
    # Whatever comes is read and never answered.
    while sock.recv(65536):
        pass


if __name__ == "__main__":
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    main(sys.argv[1:])
