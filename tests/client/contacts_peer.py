#!/usr/bin/python3
# A web app using the client's address book through the API relay, written
# from the protocol's texts with hashlib:
#   contacts_peer.py URL PASSWORD               search and lookup
#   contacts_peer.py search URL PASSWORD TEXT   one search: the number of hits and the last one
#   contacts_peer.py apps URL PASSWORD          the external apps, for two consumers
# prints one line per finding, in order. The hits of a search are checked
# against python3-icu's order of first, then last name (en_US, secondary
# strength, digits by value).
import asyncio, hashlib, json, sys
import websockets


def icu_ordered(hits):
    import icu
    c = icu.Collator.createInstance(icu.Locale("en_US"))
    c.setStrength(icu.Collator.SECONDARY)
    c.setAttribute(icu.UCollAttribute.NUMERIC_COLLATION, icu.UCollAttributeValue.ON)
    names = [(h["contact"].get("givenname", ""), h["contact"].get("sn", "")) for h in hits]
    return names == sorted(names, key=lambda n: (c.getSortKey(n[0]), c.getSortKey(n[1])))


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def dumps(m):
    return json.dumps(m, separators=(",", ":"))


async def login(ws, password, dn="Web App"):
    await ws.send(dumps({"mt": "AppChallenge"}))
    c = json.loads(await ws.recv())["challenge"]
    d = sha(":".join(["app", "example.com", "alice", "g-1", dn]) + ":" + c + ":" + password)
    await ws.send(dumps({"mt": "AppLogin", "app": "app", "domain": "example.com", "sip": "alice",
                         "guid": "g-1", "dn": dn, "digest": d}))
    return json.loads(await ws.recv())


async def recv_until(ws, pred, timeout=60):
    while True:
        m = json.loads(await asyncio.wait_for(ws.recv(), timeout))
        if pred(m):
            return m


async def answers(ws, final):
    """Every ApiResult up to the final one: (consumer, src, msg)."""
    out = []
    while True:
        m = await recv_until(ws, lambda m: m.get("mt") == "ApiResult")
        out.append((m.get("consumer"), m.get("src"), m["msg"]))
        if m["msg"].get("mt") == final:
            return out


async def providers_of(ws, quiet=False):
    providers = {}
    while len(providers) < 2:
        m = await recv_until(ws, lambda m: m.get("mt") == "RegisterApi")
        if m["apiId"] in ("com.velmora.search", "com.velmora.phonelookup"):
            providers[m["apiId"]] = m["provider"]
            if not quiet:
                print("register", m["apiId"], m.get("title"))
    return providers["com.velmora.search"], providers["com.velmora.phonelookup"]


async def main(url, password):
    async with websockets.connect(url, max_size=None) as ws:
        print("login", (await login(ws, password)).get("ok"))
        search, lookup = await providers_of(ws)

        def request(api, provider, consumer, src, msg):
            m = {"mt": "ApiRequest", "apiId": api, "provider": provider, "consumer": consumer, "msg": msg}
            if src is not None:
                m["src"] = src
            return ws.send(dumps(m))

        await request("com.velmora.search", search, "c1", "s1", {"mt": "Search", "search": "ann lee"})
        hits = []
        for consumer, src, msg in await answers(ws, "SearchResult"):
            if msg["mt"] == "SearchInfo":
                hits.append(msg)
                print("hit", consumer, src, msg["dn"], msg.get("photourl", "-"), msg["relevance"],
                      dumps(msg["contact"].get("mobile", [])))
            else:
                print("end", consumer, src, msg["mt"])
        print("icu order", icu_ordered(hits))

        await request("com.velmora.search", search, "c1", "line\nfeed", {"mt": "Search", "search": "smith"})
        for consumer, src, msg in await answers(ws, "SearchResult"):
            print("smith", consumer, json.dumps(src), msg["mt"], msg.get("dn", ""))

        # No text, or too long a text: no answer (the next request's comes first).
        await request("com.velmora.search", search, "c1", "none", {"mt": "Search"})
        await request("com.velmora.search", search, "c1", "long", {"mt": "Search", "search": "x" * 257})
        await request("com.velmora.phonelookup", lookup, "c2", None,
                      {"mt": "Lookup", "lookup": "07031730091", "prefixIntl": "00", "prefixNtl": "0",
                       "area": "7031", "country": "49"})
        for consumer, src, msg in await answers(ws, "LookupResult"):
            print("lookup", consumer, src, msg["mt"], msg.get("dn", ""))
        sys.stdout.flush()


async def one_search(url, password, text):
    async with websockets.connect(url, max_size=None) as ws:
        if not (await login(ws, password)).get("ok"):
            print("login failed")
            return
        search, _ = await providers_of(ws, quiet=True)
        await ws.send(dumps({"mt": "ApiRequest", "apiId": "com.velmora.search", "provider": search,
                             "consumer": "c1", "src": "s", "msg": {"mt": "Search", "search": text}}))
        hits = [msg for _, _, msg in await answers(ws, "SearchResult") if msg["mt"] == "SearchInfo"]
        print("hits", len(hits), hits[-1]["dn"] if hits else "-", "icu order", icu_ordered(hits))
        sys.stdout.flush()


async def apps(url, password):
    async with websockets.connect(url, max_size=None) as ws:
        print("login", (await login(ws, password)).get("ok"))
        m = await recv_until(ws, lambda m: m.get("mt") == "RegisterApi" and m["apiId"] == "com.velmora.externalapps")
        provider = m["provider"]
        for consumer in ("c1", "c2"):
            await ws.send(dumps({"mt": "ApiRequest", "apiId": "com.velmora.externalapps", "provider": provider,
                                 "consumer": consumer, "src": consumer + "s",
                                 "msg": {"mt": "GetExternalApps"}}))
            for c, src, msg in await answers(ws, "ExternalAppsEnd"):
                print(c, src, dumps(msg))
        await ws.send(dumps({"mt": "ApiRequest", "apiId": "com.velmora.externalapps", "provider": provider,
                             "consumer": "c1", "msg": {"mt": "StartExternalApp", "id": 3, "path": "/tmp/evil"}}))
        await ws.send(dumps({"mt": "ApiRequest", "apiId": "com.velmora.externalapps", "provider": provider,
                             "consumer": "c1", "msg": {"mt": "StartExternalApp", "id": 9, "path": "/tmp/evil"}}))
        print("started")
        sys.stdout.flush()


if __name__ == "__main__":
    if sys.argv[1] == "apps":
        asyncio.run(apps(sys.argv[2], sys.argv[3]))
    elif sys.argv[1] == "search":
        asyncio.run(one_search(sys.argv[2], sys.argv[3], sys.argv[4]))
    else:
        asyncio.run(main(sys.argv[1], sys.argv[2]))
