#!/usr/bin/python3
# The other side of the shell's JSON and XML tests, from python3's own
# modules (json, xml.dom.minidom, html):
#   shell_text_peer.py json-valid FILE     each line a text in hex: 1 when json reads it
#   shell_text_peer.py json-read FILE      each line a document: its compact form
#   shell_text_peer.py json-gen N SEED     N random documents, each as two lines:
#                                          spaced ASCII, then compact
#   shell_text_peer.py xml-attrs FILE      each line an element: its attribute
#                                          values, UTF-8 in hex, blank-separated
#   shell_text_peer.py unescape FILE       each line: html.unescape, UTF-8 in hex
import html, json, random, sys
import xml.dom.minidom


def compact(v):
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def lines(path):
    with open(path, encoding="utf-8", newline="\n") as f:
        return f.read().split("\n")[:-1]


def text(rnd):
    alphabet = "ab\"\\/\t\n\x01\x1f\x7f\u00e9\u305c\U0001f600 {}[],:"
    return "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(0, 12)))


def tree(rnd, depth):
    k = rnd.randrange(0, 7 if depth < 5 else 4)
    if k == 0:
        return rnd.randrange(-2**31, 2**31)
    if k == 1:
        return rnd.choice([True, False, None])
    if k in (2, 3):
        return text(rnd)
    if k == 4 or k == 5:
        # Names are written as they are: none with a quote, backslash or control.
        return {"k%d%s" % (i, "".join(c for c in text(rnd) if c not in '"\\' and c >= " ")): tree(rnd, depth + 1)
                for i in range(rnd.randrange(0, 5))}
    return [tree(rnd, depth + 1) for _ in range(rnd.randrange(0, 5))]


def main():
    mode = sys.argv[1]
    out = sys.stdout.buffer
    if mode == "json-valid":
        for line in lines(sys.argv[2]):
            try:
                json.loads(bytes.fromhex(line).decode())
                out.write(b"1\n")
            except Exception:
                out.write(b"0\n")
    elif mode == "json-read":
        for line in lines(sys.argv[2]):
            out.write((compact(json.loads(line)) + "\n").encode())
    elif mode == "json-gen":
        rnd = random.Random(int(sys.argv[3]))
        for _ in range(int(sys.argv[2])):
            v = tree(rnd, 0)
            if not isinstance(v, (dict, list)):
                v = [v]
            out.write((json.dumps(v, ensure_ascii=True, separators=(" , ", " : ")) + "\n").encode())
            out.write((compact(v) + "\n").encode())
    elif mode == "xml-attrs":
        for line in lines(sys.argv[2]):
            e = xml.dom.minidom.parseString(line.encode()).documentElement
            values = [e.attributes.item(i).value for i in range(e.attributes.length)]
            out.write((" ".join(v.encode().hex() or "-" for v in values) + "\n").encode())
    elif mode == "unescape":
        for line in lines(sys.argv[2]):
            out.write((html.unescape(line).encode().hex() + "\n").encode())


if __name__ == "__main__":
    main()
