#!/usr/bin/python3
"""A WebSocket-to-TCP bridge for the tests: accepts WebSocket clients (ws, or
wss with --cert/--key) on 127.0.0.1 and relays each one's binary frames to a
TCP server (mosquitto) and back, one MQTT packet per frame. Prints "ready <port>" once it listens.

Only what an MQTT client needs of RFC 6455: the opening handshake (echoing
the first subprotocol asked for), binary and continuation frames, ping, and
close."""
import argparse
import base64
import hashlib
import socket
import ssl
import struct
import sys
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


def handshake(client):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = client.recv(4096)
        if not chunk:
            raise EOFError
        data += chunk
    headers = {}
    for line in data.split(b"\r\n")[1:]:
        if b":" in line:
            k, v = line.split(b":", 1)
            headers[k.strip().lower()] = v.strip()
    accept = base64.b64encode(hashlib.sha1(headers[b"sec-websocket-key"] + GUID).digest())
    reply = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    reply += b"Sec-WebSocket-Accept: " + accept + b"\r\n"
    if b"sec-websocket-protocol" in headers:
        reply += b"Sec-WebSocket-Protocol: " + headers[b"sec-websocket-protocol"].split(b",")[0].strip() + b"\r\n"
    client.sendall(reply + b"\r\n")


def client_to_server(client, server, lock):
    try:
        while True:
            b0, b1 = read_exact(client, 2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", read_exact(client, 2))[0]
            elif n == 127:
                n = struct.unpack("!Q", read_exact(client, 8))[0]
            mask = read_exact(client, 4) if b1 & 0x80 else b"\0\0\0\0"
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(read_exact(client, n)))
            if opcode in (0x0, 0x1, 0x2):
                server.sendall(payload)
            elif opcode == 0x9:
                with lock:
                    client.sendall(frame(0xA, payload))
            elif opcode == 0x8:
                with lock:
                    client.sendall(frame(0x8, payload[:2]))
                break
    except (EOFError, OSError):
        pass
    finally:
        for s in (server, client):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def mqtt_packets(buf):
    """Splits whole MQTT packets off the front of buf: (packets, rest)."""
    out = []
    while len(buf) >= 2:
        length, shift, i = 0, 0, 1
        while True:
            if i >= len(buf):
                return out, buf
            b = buf[i]
            length |= (b & 0x7F) << shift
            shift += 7
            i += 1
            if not b & 0x80:
                break
        if len(buf) < i + length:
            break
        out.append(buf[: i + length])
        buf = buf[i + length :]
    return out, buf


def server_to_client(client, server, lock):
    # One MQTT packet per WebSocket frame, as brokers with a WebSocket
    # listener send them.
    buf = b""
    try:
        while True:
            data = server.recv(65536)
            if not data:
                break
            packets, buf = mqtt_packets(buf + data)
            with lock:
                for packet in packets:
                    client.sendall(frame(0x2, packet))
    except OSError:
        pass
    finally:
        try:
            client.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn, target_port, tls):
    try:
        client = tls.wrap_socket(conn, server_side=True) if tls else conn
        handshake(client)
        server = socket.create_connection(("127.0.0.1", target_port))
    except (EOFError, OSError, KeyError, ssl.SSLError):
        conn.close()
        return
    lock = threading.Lock()
    threading.Thread(target=server_to_client, args=(client, server, lock), daemon=True).start()
    client_to_server(client, server, lock)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--target", type=int, required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    tls = None
    if a.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(a.cert, a.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", a.port))
    listener.listen(16)
    print("ready", a.port, flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, a.target, tls), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
