// Three network namespaces for calls that can only go through a TURN
// server: our side, the TURN host and the peer's host.
#pragma once

#include <cstdlib>
#include <string>

#include "netns.h"

namespace turntest {

// A (the test's namespace, 10.71.0.1) - T (10.71.0.2 | 10.72.0.2) - B
// (10.72.0.1). T forwards nothing and relays from 10.73.0.1, which neither
// side has a route to: only relay-to-relay pairs work.
struct Triangle {
    netns::Host t, b;
    std::string Setup()
    {
        if (!t.start() || !b.start()) return "SKIP: cannot make nested network namespaces";
        std::string tp = std::to_string(t.pid), bp = std::to_string(b.pid);
        std::string cmd = "ip link add va type veth peer name ta netns " + tp +
                          " && ip addr add 10.71.0.1/24 dev va && ip link set va up";
        if (system(cmd.c_str()) != 0) return "SKIP: cannot make a veth pair in the namespace";
        if (!t.run("ip link set lo up && ip addr add 10.73.0.1/32 dev lo && ip addr add 10.71.0.2/24 dev ta && "
                   "ip link set ta up && ip link add tb type veth peer name eth0 netns " + bp +
                   " && ip addr add 10.72.0.2/24 dev tb && ip link set tb up"))
            return "cannot set the TURN host up";
        if (!b.run("ip link set lo up && ip addr add 10.72.0.1/24 dev eth0 && ip link set eth0 up"))
            return "cannot set side B up";
        return "";
    }
};

}
