# The framing the media tests' far-end scripts speak with the test on stdin
# and stdout: a 4-byte length (native order), then the text.
import struct
import sys


def read_message():
    head = sys.stdin.buffer.read(4)
    if len(head) < 4:
        return None
    (n,) = struct.unpack("=I", head)
    return sys.stdin.buffer.read(n).decode()


def write_message(text):
    data = text.encode()
    sys.stdout.buffer.write(struct.pack("=I", len(data)) + data)
    sys.stdout.buffer.flush()
