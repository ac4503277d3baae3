"""Loopback stand-ins for the token service's world: a throwaway CA, an HTTPS
token service with a scripted reply per request, and HTTP CONNECT proxies
that know the test host name token.quillrelay.test (which nothing else
resolves). The tool under test is a copy built with
QUILLRELAY_TOKEN_SERVICE_URL=https://token.quillrelay.test, so it can only
reach the service through a proxy, with TLS and the host name check intact.
"""
import http.server
import select
import socket
import socketserver
import ssl
import struct
import threading

import trustme

TOKEN_HOST = "token.quillrelay.test"
SOCKET_TIMEOUT = 10  # no fixture thread waits longer than this on a peer


class Reply:
    """One scripted reply. `length` overrides Content-Length (a larger value
    with `cut` set makes a body that breaks off); `cut` closes the
    connection right after the bytes are sent."""

    def __init__(self, status=200, body=b"", headers=(), length=None, cut=False):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.headers = list(headers)
        self.length = len(self.body) if length is None else length
        self.cut = cut


class Request:
    def __init__(self, method, target, headers):
        self.method = method
        self.target = target  # the request target as received: path and query
        self.headers = headers  # list of (name, value) in order


class _ServiceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(SOCKET_TIMEOUT)
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            self.handshake_failed = True
            self.server.handshake_failures += 1
        else:
            self.handshake_failed = False
        super().setup()

    def handle(self):
        if not self.handshake_failed:
            super().handle()

    def start_reply(self):
        """Records the request and sends the status line and the scripted
        headers of its reply, which it returns; framing is the caller's."""
        service = self.server
        req = Request(self.command, self.path, list(self.headers.items()))
        with service.lock:
            service.requests.append(req)
            index = len(service.requests) - 1
        reply = service.responder(req, index)
        self.send_response_only(reply.status)
        for name, value in reply.headers:
            self.send_header(name, value)
        return reply

    def do_GET(self):
        reply = self.start_reply()
        self.send_header("Content-Length", str(reply.length))
        self.end_headers()
        self.wfile.write(reply.body)
        self.wfile.flush()
        if reply.cut:
            self.close_connection = True
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def log_message(self, *args):
        pass


class _BackgroundServer(socketserver.ThreadingMixIn):
    """Serves on a daemon thread from start() until stop(); one thread per
    connection, none of which outlives the test process."""

    daemon_threads = True
    allow_reuse_address = True

    def start(self):
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.daemon = True
        self.thread.start()
        return self

    def stop(self):
        self.shutdown()
        self.server_close()


class TokenService(_BackgroundServer, http.server.HTTPServer):
    """HTTPS on 127.0.0.1 presenting `cert` (a trustme LeafCert), at `port`
    (0: one the system picks). `responder` (request, index) -> Reply answers
    each request; `requests` records them."""

    def __init__(self, cert, port=0):
        super().__init__(("127.0.0.1", port), _ServiceHandler)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert.configure_cert(self.context)
        self.context.set_alpn_protocols(["http/1.1"])
        self.requests = []
        self.handshake_failures = 0
        self.lock = threading.Lock()
        self.responder = lambda req, index: Reply(500, b"no responder set")

    @property
    def port(self):
        return self.server_address[1]

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs in the handler's thread (setup), so a client
        # that stalls it cannot block the accept loop.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr


class _ChunkedServiceHandler(_ServiceHandler):
    """Frames each reply's body with chunked transfer coding (RFC 9112 7.1)
    instead of Content-Length: `length` and `cut` are not used, and the
    framing ends properly with the last chunk whatever the body holds."""

    def do_GET(self):
        service = self.server
        reply = self.start_reply()
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        size = service.chunk_size
        for start in range(0, len(reply.body), size):
            piece = reply.body[start:start + size]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


class ChunkedTokenService(TokenService):
    """A TokenService whose replies go out in chunks of `chunk_size` bytes."""

    def __init__(self, cert, chunk_size=64):
        super().__init__(cert)
        self.RequestHandlerClass = _ChunkedServiceHandler
        self.chunk_size = chunk_size


class _ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        proxy = self.server
        client = self.request
        client.settimeout(SOCKET_TIMEOUT)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk or len(head) > 65536:
                return
            head += chunk
        head, _, early = head.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        with proxy.lock:
            proxy.connects.append(lines[0])
        parts = lines[0].split()
        target = proxy.routes.get(parts[1]) if len(parts) == 3 and parts[0] == "CONNECT" else None
        upstream = None
        if target is not None:
            try:
                upstream = socket.create_connection(target, timeout=SOCKET_TIMEOUT)
            except OSError:
                upstream = None
        if upstream is None:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        with upstream:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self._relay(client, upstream, early)

    def _relay(self, client, upstream, early):
        proxy = self.server
        hello = bytearray(early)
        if early:
            upstream.sendall(early)
        socks = [client, upstream]
        while True:
            ready, _, _ = select.select(socks, [], [], proxy.idle_timeout)
            if not ready:
                return
            for s in ready:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    # One side is gone: so is the tunnel, as a cut
                    # connection must reach the client as one.
                    return
                if s is client:
                    if hello is not None:
                        hello += data
                        if _record_complete(hello):
                            with proxy.lock:
                                proxy.client_hellos.append(bytes(hello))
                            hello = None
                    upstream.sendall(data)
                else:
                    client.sendall(data)


def _record_complete(data):
    return len(data) >= 5 and len(data) >= 5 + struct.unpack(">H", data[3:5])[0]


class ConnectProxy(_BackgroundServer, socketserver.TCPServer):
    """An HTTP CONNECT proxy on 127.0.0.1. `routes` maps "host:port" as the
    client names it to the (address, port) it really goes to; other targets
    get 502. Records each CONNECT line and each tunnel's first TLS record
    (the ClientHello) for the tests to inspect."""

    def __init__(self, routes):
        super().__init__(("127.0.0.1", 0), _ProxyHandler)
        self.routes = dict(routes)
        # How long a tunnel may stay silent both ways before it is closed.
        self.idle_timeout = SOCKET_TIMEOUT
        self.connects = []
        self.client_hellos = []
        self.lock = threading.Lock()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


def client_hello_offers(record):
    """From one TLS record holding a ClientHello: the server name (SNI), the
    ALPN protocol names and the supported_versions values offered."""
    offers = {"sni": None, "alpn": [], "versions": []}
    assert record[0] == 0x16, "not a handshake record"
    body = record[5:]
    assert body[0] == 0x01, "not a ClientHello"
    pos = 4 + 2 + 32  # handshake header, legacy_version, random
    pos += 1 + body[pos]  # session id
    pos += 2 + struct.unpack(">H", body[pos:pos + 2])[0]  # cipher suites
    pos += 1 + body[pos]  # compression methods
    end = pos + 2 + struct.unpack(">H", body[pos:pos + 2])[0]
    pos += 2
    while pos + 4 <= end:
        ext_type, ext_len = struct.unpack(">HH", body[pos:pos + 4])
        data = body[pos + 4:pos + 4 + ext_len]
        pos += 4 + ext_len
        if ext_type == 0:  # server_name: list of (type, name)
            name_len = struct.unpack(">H", data[3:5])[0]
            offers["sni"] = data[5:5 + name_len].decode()
        elif ext_type == 16:  # application_layer_protocol_negotiation
            i = 2
            while i < len(data):
                n = data[i]
                offers["alpn"].append(data[i + 1:i + 1 + n].decode())
                i += 1 + n
        elif ext_type == 43:  # supported_versions
            offers["versions"] = [
                struct.unpack(">H", data[1 + i:3 + i])[0] for i in range(0, data[0], 2)
            ]
    return offers


def make_ca():
    return trustme.CA()


def issue_cert(ca, host=TOKEN_HOST):
    """A server certificate for `host` (key generation takes a while: share
    one per test module)."""
    return ca.issue_cert(host)
