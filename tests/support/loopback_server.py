#!/usr/bin/env python3
"""A scripted HTTP(S) server and forward proxy for the tests, on loopback only.

Writes "PORT n" to its port file once it listens, records every connection, TLS handshake and
request in the log file, and exits when its standard input closes (or its
stop file appears) or its deadline passes, whichever comes first. The reply script is described in
loopback_server.h.
"""

import argparse
import base64
import gzip
import json
import os
import re
import socket
import ssl
import struct
import sys
import threading
import time

CHAIN = re.compile(r"^/chain/(\d+)$")


class Log:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")
        self.lock = threading.Lock()
        self.connections = 0

    def connection(self):
        with self.lock:
            self.connections += 1
            self.write(f"CONN\t{self.connections}")
            return self.connections

    def handshake(self, conn, resumed=False):
        with self.lock:
            self.write(f"TLS\t{conn}")
            if resumed:
                self.write(f"RESUMED\t{conn}")

    def request(self, conn, method, target, headers):
        lines = [f"REQ\t{conn}\t{escape(method)}\t{escape(target)}"]
        lines += [f"H\t{escape(k)}\t{escape(v)}" for k, v in headers]
        lines.append("END")
        with self.lock:
            self.write("\n".join(lines))

    def write(self, text):
        self.file.write(text + "\n")
        self.file.flush()


def escape(text):
    # Tabs, line breaks, "%" and bytes outside printable ASCII as %XX, so that a
    # log line always splits cleanly.
    out = []
    for byte in text.encode("latin-1", "replace"):
        if byte < 0x21 or byte > 0x7E or byte in (0x25,):
            out.append("%%%02X" % byte)
        else:
            out.append(chr(byte))
    return "".join(out)


class Script:
    def __init__(self, routes):
        self.routes = routes
        self.turns = {}
        self.lock = threading.Lock()

    def reply(self, path):
        match = CHAIN.match(path)
        if match and path not in self.routes:
            n = int(match.group(1))
            if n == 0:
                return {"body": "end"}
            return {"redirect": f"/chain/{n - 1}"}
        entry = self.routes.get(path, self.routes.get("*"))
        if entry is None:
            return {"status": 404, "body": "no such path"}
        if isinstance(entry, list):
            with self.lock:
                turn = self.turns.get(path, 0)
                self.turns[path] = turn + 1
            return entry[min(turn, len(entry) - 1)]
        return entry


class Connection:
    def __init__(self, server, sock):
        self.server = server
        self.sock = sock
        self.buffer = b""
        self.tunnelled = False  # inside a CONNECT tunnel the origin answers

    def read_head(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        return method, target, headers

    def serve(self, conn):
        while True:
            head = self.read_head()
            if head is None:
                return
            method, target, headers = head
            self.server.log.request(conn, method, target, headers)
            if not self.proxy_authorized(headers):
                # The proxy's own page, with an address in it as real ones
                # have, which must never pass for the server's reply.
                if not self.answer({"status": 407, "body": "denied 198.51.100.7",
                                    "headers": [["Proxy-Authenticate",
                                                 'Basic realm="proxy"']]}):
                    return
                continue
            if self.server.proxy and method == "CONNECT":
                if "CONNECT" in self.server.script.routes:
                    answer_connect(self, self.server.script.reply("CONNECT"))
                    return
                self.sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if self.server.tls_context is None:
                    return
                self.sock = self.server.tls_context.wrap_socket(
                    self.sock, server_side=True)
                self.tunnelled = True
                self.server.log.handshake(conn)
                continue
            path = target
            if self.server.proxy and "://" in target:
                path = "/" + target.split("://", 1)[1].partition("/")[2]
            path = path.split("?", 1)[0].split("#", 1)[0]
            if not self.answer(self.server.script.reply(path)):
                return

    def proxy_authorized(self, headers):
        if self.server.proxy_auth is None or self.tunnelled:
            return True
        expected = "Basic " + base64.b64encode(
            self.server.proxy_auth.encode("utf-8")).decode("ascii")
        return any(k.lower() == "proxy-authorization" and v == expected
                   for k, v in headers)

    def answer(self, reply):
        time.sleep(reply.get("stall_before", 0))
        if "wait_for_file" in reply:
            # Until the test has done what it means to do meanwhile (a
            # minute at most).
            for _ in range(600):
                if os.path.exists(reply["wait_for_file"]):
                    break
                time.sleep(0.1)
        if "drop" in reply:
            # The request was read; not a byte of reply (or only the bytes of
            # "sent_before_drop"), then a close or a reset, as from a
            # connection that died while it was kept.
            if "sent_before_drop" in reply:
                self.sock.sendall(reply["sent_before_drop"].encode("latin-1"))
                # Time for the client to read them: a reset that follows at
                # once may discard them unread from its socket.
                time.sleep(0.5)
            if reply["drop"] == "reset":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
            self.sock.close()
            return False
        if reply.get("echo_caller"):
            body = caller_address(self.sock).encode("ascii")
        elif "body_hex" in reply:
            body = bytes.fromhex(reply["body_hex"])
        else:
            body = reply.get("body", "").encode("utf-8")
        body *= reply.get("repeat", 1)
        status = reply.get("status", 302 if "redirect" in reply else 200)
        headers = [tuple(h) for h in reply.get("headers", [])]
        if "redirect" in reply:
            headers.append(("Location", reply["redirect"]))
        if reply.get("gzip"):
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        if reply.get("close"):
            headers.append(("Connection", "close"))
        chunked = reply.get("chunked", False)
        if chunked:
            headers.append(("Transfer-Encoding", "chunked"))
        else:
            headers.append(("Content-Length", str(len(body))))
        head = f"HTTP/1.1 {status} Scripted\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers)
        if "header_flood" in reply:
            self.sock.sendall(head.encode("latin-1"))
            send_flood(self.sock, "X-Flood-{}: {}\r\n", reply["header_flood"])
            head = ""
        # One write for the head of an ordinary reply, as real servers do.
        self.sock.sendall(head.encode("latin-1") + b"\r\n")
        time.sleep(reply.get("stall_after_headers", 0))
        cut = reply.get("cut_after")
        if chunked:
            payload = (b"%x\r\n" % len(body) + body + b"\r\n" if body else b"")
            payload += b"0\r\n"
            if "trailer_flood" in reply:
                self.sock.sendall(payload)
                send_flood(self.sock, "X-Trailer-{}: {}\r\n",
                           reply["trailer_flood"])
                payload = b""
            payload += b"\r\n"
        else:
            payload = body
        if cut is not None:
            self.sock.sendall(payload[:cut])
            if reply.get("reset"):
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     struct.pack("ii", 1, 0))
            return False
        # Large bodies go out in pieces so that a client that stops reading
        # early does not leave this thread blocked on one huge send.
        for start in range(0, len(payload), 1 << 16):
            self.sock.sendall(payload[start:start + (1 << 16)])
        return not reply.get("close")


def caller_address(sock):
    """The address the caller's packets came from, as an IP-echo service
    shows it: an IPv4 caller on a dual-stack socket as a dotted quad."""
    address = sock.getpeername()[0]
    return address[7:] if address.startswith("::ffff:") else address


def send_flood(sock, line, total):
    """Sends header lines of about 1 KB each, `total` bytes in all."""
    batch = "".join(line.format(i, "f" * 1000) for i in range(64)).encode()
    for _ in range(max(1, total // len(batch))):
        sock.sendall(batch)


def answer_connect(connection, reply):
    """The proxy's own answer to CONNECT: a status of the script's choosing
    (407 asks for credentials) after an optional stall, then closed."""
    time.sleep(reply.get("stall_before", 0))
    status = reply.get("status", 407)
    if status == 200:
        # The tunnel "opens", and nothing ever comes through it.
        connection.sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        time.sleep(reply.get("stall_after_headers", 0))
        return
    body = reply.get("body", "proxy says no").encode("utf-8")
    head = (f"HTTP/1.1 {status} Scripted\r\n"
            'Proxy-Authenticate: Basic realm="test"\r\n'
            f"Content-Length: {len(body)}\r\n\r\n")
    connection.sock.sendall(head.encode("latin-1") + body)


def serve_silent_dns(address, log, answers_after, replies, delay):
    """A name server that takes every query and answers none, or with
    `answers_after` seconds (0: at once): none of those that come sooner than
    that after its first, and later ones with 127.0.0.1 for every name (A)
    and no address (AAAA and the rest). With `replies`, the A queries get
    them in turn (the last repeats): an IPv4 address, "nxdomain", "servfail"
    or "silent"; any other query gets the reply of the A query before it (no
    address where that is an address). With `delay`, each reply goes out
    that many seconds after its query. Each query is logged with the name
    and the type it asks for."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    first = None
    a_queries = 0
    while True:
        query, peer = sock.recvfrom(4096)
        labels = []
        end = 12
        while end < len(query) and query[end] != 0:
            labels.append(query[end + 1:end + 1 + query[end]])
            end += query[end] + 1
        question = query[12:end + 5]
        qtype = question[-4:-2]
        name = b".".join(labels).decode("ascii", "replace")
        kind = {b"\x00\x01": "A", b"\x00\x1c": "AAAA"}.get(
            qtype, str(int.from_bytes(qtype, "big")))
        log.write(f"DNS\t1\t{escape(name)}\t{kind}")
        now = time.monotonic()
        first = now if first is None else first
        if len(query) < 12:
            continue
        if replies:
            if qtype == b"\x00\x01":
                a_queries += 1
            reply = replies[min(max(a_queries - 1, 0), len(replies) - 1)]
        elif answers_after is None or now - first < answers_after:
            continue
        else:
            reply = "127.0.0.1"
        if reply == "silent":
            continue
        rcode = {"nxdomain": 3, "servfail": 2}.get(reply, 0)
        answer = b""
        if qtype == b"\x00\x01" and rcode == 0:
            answer = (b"\xc0\x0c\x00\x01\x00\x01" + struct.pack(">IH", 60, 4) +
                      socket.inet_aton(reply))
        header = query[:2] + struct.pack(">H", 0x8180 | rcode) + struct.pack(
            ">HHHH", 1, 1 if answer else 0, 0, 0)
        message = header + question + answer
        if delay:
            threading.Timer(delay, sock.sendto, args=(message, peer)).start()
        else:
            sock.sendto(message, peer)


def serve_h2_settings_flood(server, sock):
    """HTTP/2 over TLS that answers the client's preface with SETTINGS frames,
    empty and without end, and never a reply; what the client sends is read
    and dropped so that its acknowledgements never back up."""
    try:
        sock = server.tls_context.wrap_socket(sock, server_side=True)
    except (OSError, ssl.SSLError):
        return

    def drain():
        try:
            while sock.recv(65536):
                pass
        except OSError:
            pass

    threading.Thread(target=drain, daemon=True).start()
    frame = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
    # Small batches, read promptly: the client's HTTP/2 library then never
    # holds the thousand unsent acknowledgements that it takes for a flood.
    batch = frame * 100
    try:
        # Bounded all the same: some 900 MB at most.
        for _ in range(1000000):
            sock.sendall(batch)
    except OSError:
        pass


def serve_h2(server, sock, conn):
    """HTTP/2 on a TLS socket, answering each request from the script. Beside the
    ordinary replies, "h2_reset": "INTERNAL_ERROR" (any error code's name)
    resets the request's stream, and "h2_goaway": "below" or "at" sends a
    GOAWAY whose last stream id is below the request's (it was not taken) or
    is the request's (it was), then ends the connection."""
    import h2.config
    import h2.connection
    import h2.errors
    import h2.events
    link = h2.connection.H2Connection(h2.config.H2Configuration(
        client_side=False, header_encoding="utf-8"))
    link.initiate_connection()
    sock.sendall(link.data_to_send())
    while True:
        data = sock.recv(65536)
        if not data:
            return
        for event in link.receive_data(data):
            if not isinstance(event, h2.events.RequestReceived):
                continue
            fields = dict(event.headers)
            target = fields.get(":path", "/")
            server.log.request(conn, fields.get(":method", ""), target,
                               [(k, v) for k, v in event.headers
                                if not k.startswith(":")])
            reply = server.script.reply(target.split("?", 1)[0])
            stream = event.stream_id
            if "h2_reset" in reply:
                link.reset_stream(
                    stream, getattr(h2.errors.ErrorCodes, reply["h2_reset"]))
            elif "h2_goaway" in reply:
                last = stream if reply["h2_goaway"] == "at" else stream - 2
                link.close_connection(last_stream_id=max(last, 0))
                sock.sendall(link.data_to_send())
                # No more from this side; what the client still sends is
                # read until it closes, so that no reset overtakes the GOAWAY.
                sock.settimeout(10)
                sock.shutdown(socket.SHUT_WR)
                try:
                    while sock.recv(65536):
                        pass
                except OSError:
                    pass
                return
            else:
                body = reply.get("body", "").encode("utf-8")
                link.send_headers(stream, [
                    (":status", str(reply.get("status", 200))),
                    ("content-length", str(len(body)))])
                link.send_data(stream, body, end_stream=True)
        sock.sendall(link.data_to_send())


class Server:
    def __init__(self, args):
        with open(args.script, encoding="utf-8") as f:
            self.script = Script(json.load(f))
        self.log = Log(args.log)
        self.proxy = args.proxy
        self.proxy_auth = args.proxy_auth
        self.stall_handshake = args.stall_handshake
        self.idle_timeout = args.idle_timeout
        self.tls_context = None
        if args.cert:
            self.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls_context.load_cert_chain(args.cert, args.key)
            self.tls_context.set_alpn_protocols(
                ["h2"] if args.h2_settings_flood else
                # A client that asks for HTTP/1.1 alone gets it, as from a
                # server that tells HTTP/2 clients to come back with it.
                ["h2", "http/1.1"] if args.h2 else ["http/1.1"])
        self.tls = bool(args.cert) and not args.proxy
        family = socket.AF_INET6 if args.ipv6 else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        address = args.address or ("::1" if args.ipv6 else "127.0.0.1")
        if address == "::":
            # Every address of both families, as a server on its own machine
            # listens: only ever inside a namespace of the test's.
            self.listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        self.listener.bind((address, args.port))
        self.listener.listen(64)
        self.held = []
        self.h2_settings_flood = args.h2_settings_flood
        self.h2 = args.h2

    def run(self):
        while True:
            sock, _ = self.listener.accept()
            threading.Thread(target=self.handle, args=(sock,), daemon=True).start()

    def handle(self, sock):
        conn = self.log.connection()
        # A reply goes out in several writes (head, then body); without this,
        # Nagle's algorithm holds the body until the client's delayed ACK,
        # some 40 ms a reply.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.stall_handshake:
            self.held.append(sock)
            return
        if self.h2_settings_flood:
            serve_h2_settings_flood(self, sock)
            sock.close()
            return
        try:
            if self.h2:
                sock = self.tls_context.wrap_socket(sock, server_side=True)
                self.log.handshake(conn)
                if sock.selected_alpn_protocol() == "h2":
                    serve_h2(self, sock, conn)
                else:
                    Connection(self, sock).serve(conn)
                return
            if self.idle_timeout:
                # As a server that closes connections idle for that long;
                # the timeout ends the wait for the next request.
                sock.settimeout(self.idle_timeout)
            if self.tls:
                sock = self.tls_context.wrap_socket(sock, server_side=True)
                self.log.handshake(conn, sock.session_reused)
            Connection(self, sock).serve(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass


def watch_stdin():
    while sys.stdin.buffer.read(1):
        pass
    os._exit(0)


def watch_stop_file(path):
    # For parents that cannot hand a pipe to this process (wine).
    while not os.path.exists(path):
        time.sleep(0.1)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--proxy", action="store_true")
    parser.add_argument("--proxy-auth")
    parser.add_argument("--ipv6", action="store_true")
    parser.add_argument("--address")
    parser.add_argument("--stall-handshake", action="store_true")
    parser.add_argument("--idle-timeout", type=float, default=0)
    parser.add_argument("--deadline", type=float, default=300)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--stop-file")
    parser.add_argument("--h2-settings-flood", action="store_true")
    parser.add_argument("--h2", action="store_true")
    parser.add_argument("--silent-dns")
    parser.add_argument("--dns-answers-after", type=float)
    parser.add_argument("--dns-replies")
    parser.add_argument("--dns-delay", type=float, default=0)
    args = parser.parse_args()
    server = Server(args)
    if args.silent_dns:
        threading.Thread(target=serve_silent_dns,
                         args=(args.silent_dns, server.log,
                               args.dns_answers_after,
                               args.dns_replies.split(",")
                               if args.dns_replies else None,
                               args.dns_delay),
                         daemon=True).start()
    if args.stop_file:
        threading.Thread(target=watch_stop_file, args=(args.stop_file,),
                         daemon=True).start()
    else:
        threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.deadline, lambda: os._exit(0)).start()
    # Written whole, then renamed, so a reader never sees half of it.
    with open(args.port_file + ".part", "w", encoding="ascii") as f:
        f.write(f"PORT {server.listener.getsockname()[1]}\n")
    os.rename(args.port_file + ".part", args.port_file)
    server.run()


if __name__ == "__main__":
    main()
