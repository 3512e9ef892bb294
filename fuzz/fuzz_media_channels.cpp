// Reads a web app's channel messages the way a media connection does: the
// ICE servers of "AllocChannel", the remote description and roles of
// "ConnectChannel", and cuts a candidate list built from the input.
//
// Input: a JSON text; its bytes also describe the candidate list (four
// bytes each: type, address, port, related address).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/media_connection.h"
#include "runtime/json_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back(0);
    json_io json(text.data());
    if (json.decode()) {
        uint16 base = json.get_object(JSON_ID_NONE, nullptr);
        IceServerLists servers = connection_read_ice_servers(&json, base);
        if (servers.stun.size() > CONNECTION_MAX_SERVER_LIST || servers.turn.size() > CONNECTION_MAX_SERVER_LIST)
            __builtin_trap();
        for (uint32 kind = 0; kind < 4; kind++) delete connection_read_remote(&json, base, kind);
        bool controls;
        uint32 role;
        connection_read_roles(&json, base, &controls, &role);
    }
    istd::list<IceCandidate> list;
    unsigned count = 0, loopback = 0;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        IceCandidate* c = new IceCandidate;
        c->type = data[i] % 13;
        std::string addr = data[i + 1] == 0 ? "127.0.0.1" : "10.0.0." + std::to_string(data[i + 1] % 8);
        std::string raddr = "10.0.0." + std::to_string(data[i + 3] % 8);
        c->addr = media_strdup(addr.c_str());
        c->r_addr = media_strdup(raddr.c_str());
        c->rtp = c->r_rtp = data[i + 2] % 4;
        c->rtcp = c->r_rtcp = data[i + 2] % 4 + 1;
        list.push_back(c);
        count++;
        if (data[i + 1] == 0 && (c->type <= CANDIDATE_RELAY && c->type != CANDIDATE_PRFLX)) loopback++;
    }
    connection_trim_candidates(&list);
    unsigned after = 0, relays = 0;
    for (IceCandidate* c = list.front(); c; c = c->goNext()) {
        after++;
        if (!strcmp(c->addr, "127.0.0.1") && c->type <= CANDIDATE_RELAY && c->type != CANDIDATE_PRFLX)
            __builtin_trap();
        if (c->type == CANDIDATE_RELAY) relays++;
    }
    // Ten or fewer are kept as they are; a longer list keeps one relay and
    // goes above ten only for that relay's relatives.
    unsigned remaining = count - loopback;
    if (remaining <= 10 && after != remaining) __builtin_trap();
    if (remaining > 10 && (relays > 1 || (!relays && after > 10))) __builtin_trap();
    while (IceCandidate* c = list.front()) delete c;
    return 0;
}
