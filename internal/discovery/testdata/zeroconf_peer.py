"""An mDNS peer for the responder's tests, on python3-zeroconf.

  zeroconf_peer.py watch ADDR TYPE
      Browses TYPE on the interface with address ADDR. Prints
      "added NAME", then the resolved service as one JSON line
      "info {...}", and "removed NAME" when the service says goodbye.
  zeroconf_peer.py oneshot ADDR NAME
  zeroconf_peer.py oneshot6 IFNAME NAME
      Sends one legacy (one-shot) query for the A record of NAME from an
      ephemeral port to the IPv4 mDNS group out of the interface with
      address ADDR (or to ff02::fb on interface IFNAME), and prints the reply's source, id and answers as one JSON line
      "reply {...}" ("reply null" after 3 s without one).
  zeroconf_peer.py garbage ADDR
      Sends malformed packets (truncated, looping and forward compression
      pointers, oversized, random bytes) to the mDNS group, from port 5353
      with TTL 255 and from an ephemeral port, then prints "sent".
  zeroconf_peer.py claim ADDR TYPE INSTANCE HOST IP PORT
      Registers INSTANCE of TYPE with the server HOST at IP, prints
      "registered", and keeps announcing until killed.
"""
import json
import struct
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


def say(*parts):
    print(*parts, flush=True)


def watch(addr, service_type):
    zc = Zeroconf(interfaces=[addr], ip_version=IPVersion.V4Only)
    removed = []

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            say("added", name)
            info = zeroconf.get_service_info(service_type, name, timeout=3000)
            if info is None:
                say("info null")
                return
            say("info " + json.dumps({
                "server": info.server,
                "port": info.port,
                "addresses": info.parsed_addresses(),
                "properties": {k.decode(): (v.decode() if v is not None else None)
                               for k, v in info.properties.items()},
            }, sort_keys=True))
        elif state_change is ServiceStateChange.Removed:
            say("removed", name)
            removed.append(name)

    ServiceBrowser(zc, service_type, handlers=[on_change])
    say("browsing")
    while not removed:
        time.sleep(0.05)
    zc.close()


def claim(addr, service_type, instance, host, ip, port):
    zc = Zeroconf(interfaces=[addr], ip_version=IPVersion.V4Only)
    info = ServiceInfo(service_type, instance, addresses=[socket.inet_aton(ip)], port=int(port),
                       properties={"txtvers": "1"}, server=host)
    zc.register_service(info, allow_name_change=True)
    say("registered")
    while True:
        time.sleep(1)


def oneshot(addr, name, ipv6=False):
    from zeroconf import DNSIncoming
    query = struct.pack(">HHHHHH", 0x4242, 0, 1, 0, 0, 0)
    for label in name.encode().split(b"."):
        query += bytes([len(label)]) + label
    query += b"\0" + struct.pack(">HH", 1, 1)
    if ipv6:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        index = socket.if_nametoindex(addr)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
        s.settimeout(3)
        s.sendto(query, ("ff02::fb", 5353, 0, index))
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
        s.settimeout(3)
        s.sendto(query, ("224.0.0.251", 5353))
    try:
        data, source = s.recvfrom(9000)
    except socket.timeout:
        say("reply null")
        return
    msg = DNSIncoming(data)
    say("reply " + json.dumps({
        "source": list(source[:2]),
        "id": msg.id,
        "questions": [q.name for q in msg.questions],
        "answers": sorted("%s %d %d %d" % (r.name, r.type, r.class_ | (0x8000 if r.unique else 0), r.ttl)
                          for r in msg.answers),
    }, sort_keys=True))


def garbage(addr):
    import os
    header = struct.pack(">HHHHHH", 0, 0, 1, 0, 0, 0)
    packets = [
        b"\x00\x00\x00",
        header,
        header + b"\xc0\x0c\x00\x01\x00\x01",                # pointer to itself
        header + b"\x01a\xc0\x0c\x00\x01\x00\x01",            # loop through a label
        header + b"\xc0\x20\x00\x01\x00\x01" + b"\x00" * 40,   # forward pointer
        struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 0) + b"\x00\x00\x01\x00\x01\x00\x00\x00\x78\xff\xff",
        struct.pack(">HHHHHH", 0, 0, 0xffff, 0xffff, 0xffff, 0xffff),
        header + b"\x3f" + b"a" * 63 + b"\x00\x00\x01\x00\x01" + b"x" * 12000,  # oversized
    ] + [os.urandom(n) for n in (1, 12, 100, 1500, 9000)]
    senders = []
    for port in (5353, 0):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("0.0.0.0", port))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        senders.append(s)
    for _ in range(20):
        for s in senders:
            for p in packets:
                s.sendto(p, ("224.0.0.251", 5353))
    say("sent")


if __name__ == "__main__":
    if sys.argv[1] == "watch":
        watch(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "garbage":
        garbage(sys.argv[2])
    elif sys.argv[1] == "oneshot":
        oneshot(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "oneshot6":
        oneshot(sys.argv[2], sys.argv[3], ipv6=True)
    else:
        claim(*sys.argv[2:8])
