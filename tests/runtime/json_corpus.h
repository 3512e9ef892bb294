// Messages as the core sends and receives them: app platform logins, PBX
// signaling with media descriptions, presence and user lists, configuration
// and API calls. Shared by the JSON tests and the JSON benchmark. Numbers are
// written the way a JSON library prints them back, so a parse and a compact
// re-print of each message must give the text back modulo whitespace.
#pragma once

// Holds a fixed table of complete JSON texts plus its entry count, so several programs can loop
// over the same input by index. Each entry is a NUL-terminated string that stands alone; no
// message depends on an earlier one being parsed first. Between them the entries cover compact and
// indented layout, deep nesting, empty objects and arrays, escapes, raw non-ASCII text and numbers
// at the edge of integer ranges. Both names are static, so every source file that includes the
// header gets its own private copy and no separate definition has to be linked.
static const char* const json_corpus[] = {
    R"({"mt":"AppChallenge"})",

    R"({"mt":"AppChallengeResult","challenge":"4f1c2b0a9e8d7c6b"})",

    R"({"mt":"AppLogin","app":"users","domain":"example.com","sip":"alice","guid":"0f3c6a1e-8b4d-4e9a-a1c2-9d7e5b3f2a10","dn":"Alice Müller","digest":"8a6f9b2c4d1e7f30a5b6c7d8e9f0a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c","pbxObj":"alice","info":{"appobj":"users","appdn":"Users","appurl":"https://pbx.example.com/PBX0/APPS/users/users.htm","cn":"Alice Müller","unlicensed":false,"groups":[],"ep":"users","api":{"PbxApi":{"info":{}},"PbxTableUsers":{"info":{}}}}})",

    R"({"mt":"AppLoginResult","ok":true,"src":"login-17","version":"13r3 sr12","build":"131240"})",

    R"( {
  "mt" : "Signaling",
  "api" : "PbxSignal",
  "src" : "phone-1",
  "call" : 4711,
  "sig" : {
    "type" : "setup",
    "cg" : { "num" : "+49 7031 73009-0", "sip" : "alice", "dn" : "Alice M\u00fcller" },
    "cd" : { "num" : "100", "sip" : "bob", "dn" : "Bob \"the builder\"" },
    "channels" : {
      "guid" : "4d2b6c8e0a1f4e3d9c7b5a3f1e0d2c4b",
      "ice" : { "ufrag" : "Zx3k", "pwd" : "aQ9\/mT2+lS8wR4vB6nC1yE7u", "fingerprint" : "sha-256 6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08" },
      "channel" : [
        { "type" : "audio", "id" : 0, "rtcp-mux" : true, "coder" : [
          { "type" : "OPUS-WB", "number" : 111, "rate" : 48000, "channels" : 2, "fmtp" : "minptime=10;useinbandfec=1" },
          { "type" : "G722", "number" : 9, "rate" : 8000 },
          { "type" : "G711A", "number" : 8, "rate" : 8000 },
          { "type" : "G729", "number" : 18, "rate" : 8000, "fmtp" : "annexb=no" } ],
          "candidate" : [
            { "foundation" : "1", "component" : 1, "transport" : "udp", "priority" : 2130706431, "ip" : "192.0.2.10", "port" : 50000, "type" : "host" },
            { "foundation" : "2", "component" : 1, "transport" : "udp", "priority" : 1694498815, "ip" : "198.51.100.7", "port" : 61123, "type" : "srflx", "raddr" : "192.0.2.10", "rport" : 50000 },
            { "foundation" : "3", "component" : 1, "transport" : "udp", "priority" : 16777215, "ip" : "2001:db8::7", "port" : 3478, "type" : "relay" } ] },
        { "type" : "video", "id" : 1, "rtcp-mux" : true, "coder" : [
          { "type" : "VP8", "number" : 96, "rate" : 90000 },
          { "type" : "H264", "number" : 97, "rate" : 90000, "fmtp" : "profile-level-id=42e01f;packetization-mode=1" } ] } ]
    }
  }
})",

    R"({"mt":"Signaling","api":"PbxSignal","src":"phone-1","call":4711,"sig":{"type":"conn","channels":{"guid":"4d2b6c8e0a1f4e3d9c7b5a3f1e0d2c4b","channel":[{"type":"audio","id":0,"coder":[{"type":"OPUS-WB","number":111,"rate":48000,"channels":2}]}]}}})",

    R"({"mt":"PresenceUpdate","api":"PbxApi","src":"presence","sip":"carol","presence":[{"contact":"tel:","status":"open","activity":"busy","note":"In a meeting \u2013 back at 14:30"},{"contact":"im:","status":"open","activity":"","note":"\ud83d\ude00 available"}]})",

    R"({"mt":"ReplicateNextResult","api":"PbxTableUsers","src":"rep","columns":{"guid":{},"cn":{},"h323":{},"e164":{},"node":{},"loc":{}},"rows":[
{"guid":"a1b2c3d4e5f60718293a4b5c6d7e8f90","cn":"Alice Müller","h323":"alice","e164":"101","node":"root","loc":"Stuttgart"},
{"guid":"b2c3d4e5f60718293a4b5c6d7e8f90a1","cn":"Bob Smith","h323":"bob","e164":"102","node":"root","loc":"Sindelfingen"},
{"guid":"c3d4e5f60718293a4b5c6d7e8f90a1b2","cn":"Chloé Durand","h323":"chloe","e164":"103","node":"paris","loc":"Paris"},
{"guid":"d4e5f60718293a4b5c6d7e8f90a1b2c3","cn":"Дмитрий Иванов","h323":"dmitri","e164":"104","node":"moscow","loc":"Москва"},
{"guid":"e5f60718293a4b5c6d7e8f90a1b2c3d4","cn":"Eva Nováková","h323":"eva","e164":"105","node":"prague","loc":"Praha"},
{"guid":"f60718293a4b5c6d7e8f90a1b2c3d4e5","cn":"Fatma Yılmaz","h323":"fatma","e164":"106","node":"istanbul","loc":"İstanbul"},
{"guid":"0718293a4b5c6d7e8f90a1b2c3d4e5f6","cn":"Grzegorz Brzęczyszczykiewicz","h323":"grzegorz","e164":"107","node":"warsaw","loc":"Warszawa"},
{"guid":"18293a4b5c6d7e8f90a1b2c3d4e5f607","cn":"Hans-Peter O'Neill","h323":"hp","e164":"108","node":"root","loc":"Böblingen"},
{"guid":"293a4b5c6d7e8f90a1b2c3d4e5f60718","cn":"Ingrid Øvergård","h323":"ingrid","e164":"109","node":"oslo","loc":"Oslo"},
{"guid":"3a4b5c6d7e8f90a1b2c3d4e5f6071829","cn":"José Ñúñez","h323":"jose","e164":"110","node":"madrid","loc":"Madrid"},
{"guid":"4b5c6d7e8f90a1b2c3d4e5f60718293a","cn":"คุณสมชาย","h323":"somchai","e164":"111","node":"bangkok","loc":"Bangkok"},
{"guid":"5c6d7e8f90a1b2c3d4e5f60718293a4b","cn":"Zoë \"Z\" Zimmer","h323":"zoe","e164":"112","node":"root","loc":"Zürich"}
],"last":false})",

    R"({
	"mt": "ConfigResult",
	"config": {
		"server": {"value": "pbx.example.com", "force": true},
		"webrtc": {"value": true, "force": false},
		"turnServer": {"value": "turns:turn.example.com:443?transport=tcp", "force": false},
		"turnUsername": {"value": "", "force": false},
		"language": {"value": 11, "force": false},
		"ringtone": {"value": "ringtone_3.mp3", "force": false},
		"hdVideo": {"value": false, "force": true},
		"logFlags": {"value": 34359738368, "force": false},
		"localStorage": {"value": {"DNS_A_pbx.example.com": "192.0.2.1,192.0.2.2", "DNS_AAAA_pbx.example.com": "2001:db8::1"}, "force": false},
		"startPage": {"value": "C:\\Users\\alice\\start.htm", "force": false}
	}
})",

    R"({"mt":"SearchContactsResult","api":"Search","src":"s-1","last":true,"contacts":[{"name":"Support Hotline","numbers":[{"type":"work","number":"+1 (555) 010-0000"},{"type":"mobile","number":"+1 555 010 9999"}],"email":["support@example.com"],"note":"line 1\nline 2\ttabbed\r\nline 3 \u0007bell"},{"name":"Empty","numbers":[],"email":[],"note":null}]})",

    R"({"mt":"SetLogFlags","flags":"0x800000000","disableHexdumps":false,"level":-3,"ratio":0.5,"list":[1,-2,30000,4294967295,18446744073709551615,null,true,false,[],{},[[[]]]]})",

    R"({"mt":"AppProxyManifest","base":"/PBX0/APPS/users/","files":[{"path":"users.htm","size":10342,"etag":"\"5f3a-1a2b\""},{"path":"users.js","size":183004,"etag":"\"6c1d-9e8f\""},{"path":"users.css","size":4411,"etag":"\"7a2e-3b4c\""},{"path":"lang/de.json","size":9120,"etag":"\"8b3f-5d6e\""}],"cacheable":{"/PBX0/APPS/users/img/icon.png":{"etag":"\"9c40-7f80\"","mime":"image/png"}}})",
};

// Derived from the array at compile time, so adding or removing a message needs no change here.
// With 8-byte pointers the 12 entries take 96 bytes, and 96 / 8 gives 12; the trailing comma after
// the last message adds no element. The table has no null entry at its end, so loops must stop at
// this count. The division works only where json_corpus is visible as an array: once passed to a
// function it is a plain pointer, and the same expression would no longer give the number of
// entries. It counts messages, not bytes; the length of a text has to be measured separately.
static const unsigned json_corpus_count = sizeof(json_corpus) / sizeof(json_corpus[0]);
