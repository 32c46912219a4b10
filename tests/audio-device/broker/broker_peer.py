#!/usr/bin/env python3
"""An outside peer of the audio broker: sends one request on the broker's
SOCK_SEQPACKET socket and prints what came back as one JSON line.

usage: broker_peer.py SOCKET REQUEST_HEX [--poke INDEX VALUE] [--peek INDEX]

With a descriptor beside the reply, the object is described (size, mode,
inode, header words) and optionally one PCM16 sample is written (--poke) or
read (--peek) through a shared mapping of it."""
import json
import mmap
import os
import socket
import struct
import sys


def main():
    path, request = sys.argv[1], bytes.fromhex(sys.argv[2])
    poke = peek = None
    args = sys.argv[3:]
    while args:
        if args[0] == "--poke":
            poke = (int(args[1]), int(args[2]))
            args = args[3:]
        elif args[0] == "--peek":
            peek = int(args[1])
            args = args[2:]
        else:
            raise SystemExit("unknown argument " + args[0])

    out = {}
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as s:
        s.settimeout(3.0)
        s.connect(path)
        s.send(request)
        try:
            data, fds, _flags, _addr = socket.recv_fds(s, 256, 4)
        except socket.timeout:
            print(json.dumps({"error": "timeout"}))
            return
        out["reply"] = data.hex()
        out["size"] = len(data)
        out["fds"] = len(fds)
        if fds:
            fd = fds[0]
            st = os.fstat(fd)
            out["objectSize"] = st.st_size
            out["mode"] = st.st_mode & 0o7777
            out["ino"] = st.st_ino
            with mmap.mmap(fd, st.st_size, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE) as m:
                magic, version, size, rate, channels, capacity, broker_pid = struct.unpack_from("<6Ii", m, 0)
                writer_pid, = struct.unpack_from("<I", m, 64)
                out["header"] = {"magic": magic, "version": version, "size": size, "rate": rate,
                                 "channels": channels, "capacity": capacity, "brokerPid": broker_pid,
                                 "writerPid": writer_pid}
                if poke is not None:
                    struct.pack_into("<h", m, 136 + 2 * poke[0], poke[1])
                if peek is not None:
                    out["sample"], = struct.unpack_from("<h", m, 136 + 2 * peek)
            for extra in fds:
                os.close(extra)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
