#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets beside this script. Run it again after a change
of the wire format or of a target's input layout; the seeds are committed."""

import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MAGIC = 0x01760699


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Receive path (the loopback target and the in-process decoders take the same inputs): plaintext
# blocks, header little-endian, payload integers big-endian, texts UTF-16LE; the loopback harness
# encrypts them under the session key.
def write_receive(name, data):
    for target in ("receive_path", "command_decoders"):
        write(target, name, data)


def text(s):
    return s.encode("utf-16-le")


def ints(*values):
    return b"".join(struct.pack(">i", v) for v in values)


def packet(command, header_size, payload, size=None, magic=MAGIC):
    size = len(payload) if size is None else size
    padded = payload + b"\0" * (-len(payload) % 16)
    return struct.pack("<IIII", magic, command, size & 0xFFFFFFFF, header_size) + padded


def job_code(job, doc, code, price, pages):
    return packet(1011, 20, ints(job, len(text(doc)), len(text(code)), pages, len(text(price)))
                  + text(doc) + text(code) + text(price))


commands = {
    "1001-simple-popup": packet(1001, 4, ints(10) + text("Hello")),
    "1002-message-action": packet(1002, 12, ints(7, 256 + 5, 6) + text("Pay")),
    "1003-details": packet(1003, 32, ints(7, 3, 2, 2, 2, 2, 2, 2) + text("abcdef")),
    "1004-cost-centers": packet(1004, 4, ints(2) + struct.pack("<i", 5) + text("Sales".ljust(15, "\0"))
                                + struct.pack("<i", 6) + text("IT".ljust(15, "\0"))),
    "1005-details-required": packet(1005, 4, ints(42)),
    "1006-job-list": packet(1006, 4, ints(3, 11, 12, 13)),
    "1007-customization": packet(1007, 24, ints(4, 6, 3, 2, 0, 2) + text("ab") + text("htt")
                                 + b"BMx" + text("c")),
    "1008-preview": packet(1008, 4, ints(5) + b"\x89PNG\r"),
    "1009-user-details": packet(1009, 8, ints(9, 8) + text("Memo")),
    "1010-unknown": packet(1010, 4, ints(1)),
    "1011-job-code": job_code(7, "Report.pdf", "A1B2C3", "1,25", 3),
    "1012-customer-info": packet(1012, 20, ints(1, 4, 4, 4, 9) + text("10") + text("20") + text("de")),
}
for name, data in commands.items():
    write_receive(name, data)
write_receive("all-commands", b"".join(commands.values()))
write_receive("text-beyond-payload", packet(1001, 4, ints(1000) + text("x")))
write_receive("negative-count", packet(1006, 4, ints(-1)))
write_receive("huge-count", packet(1004, 4, ints(0x7FFFFFFF)))
write_receive("header-size-beyond", packet(1011, 0x7FFFFFF0, ints(1, 2, 2, 1, 2) + text("abc")))
write_receive("size-7fffffff", packet(1011, 20, b"", size=0x7FFFFFFF))
write_receive("size-80000000-then-job-code",
      packet(1011, 20, b"", size=0x80000000) + job_code(8, "a", "b", "c", 1))
write_receive("size-17-mid-payload", packet(1011, 20, b"\0" * 17)[:32])
write_receive("bad-magic", packet(1011, 20, b"", magic=0x12345678))
write_receive("half-header", packet(1005, 4, ints(1))[:7])

# INI file: section, key and value, each ended by a backslash and one more character, then the
# file.
SEP = b"\\|"
ini = (b"; machine settings\r\n[connection]\r\nserver address=10.0.0.1\r\n"
       b"pre-shared key=1032547698BADCFE0123456789ABCDEF\r\n\r\n[general]\r\nlanguage = \"de\"\r\n")
write("ini_file", "replace-value", b"connection" + SEP + b"server address" + SEP + b"host1" + SEP + ini)
write("ini_file", "new-key", b"General" + SEP + b"details popup timeout (ms)" + SEP + b"3000" + SEP + ini)
write("ini_file", "new-section", b"user" + SEP + b"tag data" + SEP + b"'quoted'" + SEP + ini)
write("ini_file", "no-line-end", b"a" + SEP + b"b" + SEP + b" c " + SEP + b"[a]\nx=1")
write("ini_file", "bom-and-duplicates", b"s" + SEP + b"k" + SEP + b"v" + SEP
      + b"\xef\xbb\xbf[s]\nk=1\n[S]\nk=2\n")
write("ini_file", "refused-key", b"s" + SEP + b"[k" + SEP + b"v" + SEP + b"[s]\n")
write("ini_file", "empty-file", b"s" + SEP + b"k" + SEP + b"v" + SEP)

# Message catalogs: the id to look up, then the file, compiled by msgfmt in both byte orders.
with tempfile.TemporaryDirectory() as tmp:
    po = os.path.join(tmp, "seed.po")
    with open(po, "w", encoding="utf-8") as f:
        f.write('msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n'
                'msgid "Cancel"\nmsgstr "Abbrechen"\n\n'
                'msgid "Print code"\nmsgstr "Druckcode"\n\n'
                'msgid "page"\nmsgid_plural "pages"\nmsgstr[0] "Seite"\nmsgstr[1] "Seiten"\n\n'
                'msgid "untranslated"\nmsgstr ""\n')
    for order in ("little", "big"):
        mo = os.path.join(tmp, order + ".mo")
        subprocess.run(["msgfmt", "--endianness=" + order, "-o", mo, po], check=True)
        with open(mo, "rb") as f:
            write("mo_catalog", "catalog-" + order, b"Cancel" + SEP + f.read())
de = os.path.join(ROOT, "src", "ui", "locale", "de.po")
if os.path.exists(de):
    with tempfile.TemporaryDirectory() as tmp:
        mo = os.path.join(tmp, "de.mo")
        subprocess.run(["msgfmt", "-o", mo, de], check=True)
        with open(mo, "rb") as f:
            write("mo_catalog", "catalog-de", b"Print code" + SEP + f.read())
write("mo_catalog", "header-only", b"" + SEP + struct.pack("<IIIIIII", 0x950412DE, 0, 0, 28, 28, 0, 0))

# Base64 and data protection: the last byte picks the mode (0 text, 1 blob, 2 stored tag password,
# 3 protect and tamper: then 8 bytes of position and 1 byte of change before it).
write("base64_unprotect", "text-valid", b"TWFuIGlzIGRpc3Rpbmd1aXNoZWQ=\x00")
write("base64_unprotect", "text-bad-padding", b"TWE=TWE=\x00")
write("base64_unprotect", "text-trailing-bits", b"TWF=\x00")
write("base64_unprotect", "blob", b"\x01" + b"\x00" * 12 + b"cipher" + b"\x00" * 16 + b"\x01")
write("base64_unprotect", "blob-short", b"\x01\x02\x03\x01")
write("base64_unprotect", "stored-scrambled", b"Ozk+\x02")
write("base64_unprotect", "stored-not-ascii", "sécret".encode("utf-8") + b"\x02")
write("base64_unprotect", "tamper", "p4ssw0rd".encode("utf-16-le") + b"\x07" + struct.pack("<Q", 5) + b"\x03")

# Command line: the switch name, then the parameters, each ended by a NUL byte.
write("command_line", "server-next", b"server" + SEP + b"-server\0host1\0-language\0de\0")
write("command_line", "colon-value", b"LANGUAGE" + SEP + b"/Language:nl\0-allowdetailsstorage\0")
write("command_line", "switch-as-value", b"server" + SEP + b"-server\0/help\0")
write("command_line", "no-prefix", b"help" + SEP + b"help\0-?\0")
