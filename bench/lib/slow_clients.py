"""Opens loopback connections that never finish a request and holds them, then exits by itself.

  slow_clients.py <port> <count> <seconds> tcp|tls
tcp: connect and send nothing (no TLS handshake); tls: handshake, then send half a request header.
Prints how many connections it opened."""
import socket
import ssl
import sys
import time

port, count, secs, mode = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
held = []
for _ in range(count):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        if mode == "tls":
            s = ctx.wrap_socket(s)
            s.sendall(b"POST /cbt-mutate-oxel-vm HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        held.append(s)
    except OSError:
        pass
print(len(held), flush=True)
time.sleep(secs)
for s in held:
    s.close()
