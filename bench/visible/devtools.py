"""The program's pages seen from a bench: the real program started with its browser listening on a
DevTools port as well as on its own pipe, and a small DevTools client (a WebSocket over a plain
socket; nothing to install).

The program starts /usr/bin/chromium with the flags it needs. `start` runs it in a mount
namespace of its own (unshare, as root) in which /usr/bin/chromium is a two-line script that adds
--remote-debugging-port and starts the real launcher: nothing changes for the rest of the machine,
and the browser is the same one with the same flags.
"""
import base64
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import time
import urllib.request


def start(command, env, port, work, **popen):
    """Starts `command` (the program and its arguments, `taskset` in front if wanted) with its
    browser listening on 127.0.0.1:`port`. `work`: a folder for the two scripts."""
    real = os.path.join(work, "chromium-launcher")
    shutil.copyfile("/usr/bin/chromium", real)
    wrapper = os.path.join(work, "chromium-with-port")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec /bin/sh %s --remote-debugging-port=%d \"$@\"\n" % (real, port))
    os.chmod(wrapper, 0o755)
    inner = "mount --bind %s /usr/bin/chromium && exec \"$@\"" % wrapper
    return subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", inner, "sh"] + command,
                            env=env, **popen)


def targets(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as r:
        return json.loads(r.read().decode())


def wait_page(port, needle, proc=None, timeout=60.0):
    """The WebSocket address of the first page whose address holds `needle`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("the program ended")
        try:
            for t in targets(port):
                if t.get("type") == "page" and needle in t.get("url", ""):
                    return t["webSocketDebuggerUrl"]
        except OSError:
            pass
        time.sleep(0.2)
    raise RuntimeError("no page with %r in its address" % needle)


class Page:
    """One page's DevTools session: commands, and the events that came meanwhile."""

    def __init__(self, ws_url):
        rest = ws_url.split("://", 1)[1]
        hostport, path = rest.split("/", 1)
        host, port = hostport.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=900)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, hostport, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the DevTools socket closed")
            head += chunk
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise RuntimeError("no WebSocket: " + head.decode(errors="replace"))
        self.next_id = 0
        self.events = []

    def close(self):
        self.sock.close()

    def _send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 0xFE, n)
        else:
            head = struct.pack("!BBQ", 0x81, 0xFF, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(head + mask + masked)

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise RuntimeError("the DevTools socket closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _message(self):
        parts = []
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            payload = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 8:
                raise RuntimeError("the DevTools socket closed")
            if opcode in (0, 1, 2):
                parts.append(payload)
            if b0 & 0x80 and opcode != 9 and opcode != 10:
                return json.loads(b"".join(parts).decode())

    def call(self, method, **params):
        self.next_id += 1
        mine = self.next_id
        self._send(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            m = self._message()
            if m.get("id") == mine:
                if "error" in m:
                    raise RuntimeError("%s: %s" % (method, m["error"]))
                return m.get("result", {})
            if "method" in m:
                self.events.append(m)

    def evaluate(self, expression, await_promise=True):
        r = self.call("Runtime.evaluate", expression=expression, awaitPromise=await_promise, returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError("%s: %s" % (expression[:60], r["exceptionDetails"]))
        return r.get("result", {}).get("value")

    def wait(self, expression, timeout=60.0, every=0.05):
        """Waits for `expression` to be truthy in the page; its value."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            v = self.evaluate(expression)
            if v:
                return v
            time.sleep(every)
        raise RuntimeError("timed out waiting for " + expression)

    def drain(self, seconds):
        """Reads events for `seconds` (a trace's data comes this way)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.buffer or select.select([self.sock], [], [], 0.1)[0]:
                self.events.append(self._message())
