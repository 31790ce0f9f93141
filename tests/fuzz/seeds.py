#!/usr/bin/env python3
"""Writes the seed corpus beside it: a few valid conversations for the IPP
request target, a few request targets for the URI one, URF documents and
link messages. Run it again after changing the printers the target makes.
The PWG raster and image seeds are files made once with libcups, libjpeg
and libpng (seeds/pwg, seeds/image)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OPEN = "ipp://127.0.0.1:6631/printer/6f1c7a52-0000-4000-8000-00000000f001"
LISTED = "ipp://127.0.0.1:6631/printer/6f1c7a52-0000-4000-8000-00000000f002"


def attr(tag, name, *values):
    out = b""
    for i, v in enumerate(values):
        v = v if isinstance(v, bytes) else v.encode()
        n = name.encode() if i == 0 else b""
        out += struct.pack(">BH", tag, len(n)) + n + struct.pack(">H", len(v)) + v
    return out


def integer(value):
    return struct.pack(">i", value)


def ipp(op, rid, printer, *extra, group=b""):
    body = struct.pack(">BBHI", 2, 0, op, rid) + b"\x01"
    body += attr(0x47, "attributes-charset", "utf-8")
    body += attr(0x48, "attributes-natural-language", "en-us")
    body += attr(0x45, "printer-uri", printer)
    body += attr(0x42, "requesting-user-name", "fuzz")
    for e in extra:
        body += e
    return body + group + b"\x03"


def post(body, extra_headers=""):
    return (
        "POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1:6631\r\nContent-Type: application/ipp\r\n"
        + extra_headers
        + "Content-Length: %d\r\n\r\n" % len(body)
    ).encode() + body


def chunked(body):
    head = b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\nTransfer-Encoding: chunked\r\n\r\n"
    out = head
    for i in range(0, len(body), 17):
        piece = body[i : i + 17]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


PDF = b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n"

requests = {
    "get-printer-attributes": post(
        ipp(0x000B, 1, OPEN, attr(0x44, "requested-attributes", "all", "media-col-database"))
    ),
    "get-printer-attributes-groups": chunked(
        ipp(0x000B, 2, OPEN, attr(0x44, "requested-attributes", "printer-description", "job-template"))
    ),
    "job-operations": post(ipp(0x0009, 3, OPEN, attr(0x21, "job-id", integer(1))))
    + post(ipp(0x0008, 4, OPEN, attr(0x45, "job-uri", OPEN + "/1")))
    + post(ipp(0x000A, 5, OPEN, attr(0x44, "which-jobs", "completed"), attr(0x21, "limit", integer(2)))),
    "print-job": post(
        ipp(0x0002, 6, OPEN, attr(0x42, "job-name", "page"), attr(0x49, "document-format", "application/pdf"),
            group=b"\x02" + attr(0x21, "copies", integer(1)))
        + PDF,
        "Expect: 100-continue\r\n",
    ),
    "validate-job": post(ipp(0x0004, 7, OPEN, attr(0x49, "document-format", "image/urf"))),
    "access-list": post(ipp(0x000B, 8, LISTED), "Authorization: Basic ZnV6ejpzZWNyZXQ=\r\n"),
    # Nested far past the bound that the reception refuses.
    "deep-collection": post(
        ipp(0x000B, 9, OPEN, b"\x34\x00\x01m\x00\x00" + b"\x4a\x00\x00\x00\x01m\x34\x00\x00\x00\x00" * 7999
            + b"\x37\x00\x00\x00\x00" * 8000)
    ),
    "resources": b"GET /job?internalID=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"
    b"HEAD /icon.png HTTP/1.1\r\nHost: localhost\r\n\r\n"
    b"OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n"
    b"GET / HTTP/1.0\r\n\r\n",
}

uris = {
    "printer": OPEN,
    "job": "/job?internalID=12&all",
    "ipv6": "http://[::1]:6631/printer/x?a=b+c&d=%41",
    "root": "/",
}

def urf_page(bpp, width, height, lines, duplex=1):
    head = struct.pack(">BBBB8xIII8x", bpp, 1 if bpp == 24 else 0, duplex, 4, width, height, 300)
    return head + lines


urfs = {
    "gray-runs": b"UNIRAST\0" + struct.pack(">I", 1) + urf_page(8, 4, 3, b"\x01\x01\x00\x80" + b"\x00\xfe\x10\x20\x30\x80"),
    "rgb-two-pages": b"UNIRAST\0" + struct.pack(">I", 2)
    + urf_page(24, 3, 2, b"\x01\xfe\xff\x00\x00\x00\xff\x00\x00\x00\xff")
    + urf_page(24, 5, 1, b"\x00\x04\x10\x20\x30"),
    "white-fill": b"UNIRAST\0" + struct.pack(">I", 1) + urf_page(24, 64, 300, b"\xff\x80" + b"\x2b\x80"),
    # Two-sided long edge: the second page's back is turned; lines alike and
    # a little off the one above.
    "two-sided": b"UNIRAST\0" + struct.pack(">I", 2)
    + urf_page(8, 4, 3, b"\x00\xfd\x10\x20\x30\x40\x00\xfd\x11\x21\x31\x41\x00\x03\x11", 3)
    + urf_page(8, 4, 3, b"\x02\x03\x00", 3),
}


def netstring(text):
    data = text.encode() + b"\n"
    return b"%d:" % len(data) + data + b","


links = {
    "requests": netstring('{"method":"authenticate","params":["pb"],"id":1}')
    + netstring('{"method":"observe","params":[true],"id":2}'),
    "reply-and-nesting": netstring('{"id":7,"result":{"a":[1,2,{"b":"\\u00e9"}]}}') + netstring("[[[[[[1]]]]]]"),
    "partial": b"12:{\"id\":1}\n",
}

for folder, table in (("ipp_request", requests), ("uri", uris), ("urf", urfs), ("netstring", links)):
    path = os.path.join(HERE, "seeds", folder)
    os.makedirs(path, exist_ok=True)
    for name, data in table.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
