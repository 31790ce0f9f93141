#!/usr/bin/env python3
"""Writes the seed corpus beside it: a few valid conversations for the IPP
request target and a few request targets for the URI one. Run it again
after changing the printers the target makes."""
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

for folder, table in (("ipp_request", requests), ("uri", uris)):
    path = os.path.join(HERE, "seeds", folder)
    os.makedirs(path, exist_ok=True)
    for name, data in table.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
