/*
 * Watches the kernel's routing messages and tells the user when the kind of connection or the
 * device's address has changed. Start subscribes, reads a first state and puts the socket on the
 * main loop; IoContextNotify then empties the socket and calls Update if Relevant found something.
 * The messages serve only as a trigger: the state itself is read afresh from the default route and
 * its interface. Stop takes the socket off the loop and allows a later Start.
 */
#include "shell/reachability.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "network/ios_sockets.h"
#include "network/network_interfaces.h"
#include "runtime/debug.h"

namespace {

constexpr size_t RECEIVE_BUFFER = 16384;

// The device's uevent names it a WWAN device (a modem's network link).
bool IsWwan(const char* name)
{
    // The name becomes part of a path, so names that would lead out of the interface's own folder
    // are refused.
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    std::string path = std::string("/sys/class/net/") + name + "/uevent";
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return false;
    char line[256];
    bool wwan = false;
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, "DEVTYPE=wwan", 12) == 0 && (line[12] == '\n' || line[12] == 0)) wwan = true;
    // The match needs the line to end after its 12 characters, so a longer type that merely begins
    // with "wwan" does not count.
    fclose(f);
    return wwan;
}

bool IsUp(const char* name)
{
    // The socket carries no traffic; the ioctl just needs one to ask through. IFF_UP says that the
    // interface is enabled, not that it has a carrier.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq req;
    memset(&req, 0, sizeof(req));
    snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", name);
    bool up = ioctl(s, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP);
    close(s);
    return up;
}

}  // namespace

Reachability::Reachability(IIoMux* iomux, UReachability* user) : iomux(iomux), user(user) {}

Reachability::~Reachability()
{
    // Leaves the loop without a pointer to a destroyed object.
    Stop();
}

bool Reachability::Start()
{
    if (fd >= 0) return true;
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) {
        debug->printf("Reachability: no routing socket (%s)", strerror(errno));
        return false;
    }
    sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        debug->printf("Reachability: routing socket bind failed (%s)", strerror(errno));
        close(s);
        return false;
    }
    // Read after the bind, so a change that happens during the reading is already queued on the
    // socket and is not lost.
    status = CurrentStatus();
    address = ios_sockets_get_ip_address();
    iomux->FDAdd(s, this, false);
    return true;
}

void Reachability::Stop()
{
    if (fd < 0) return;
    iomux->FDClose(this);
    fd = -1;
}

int Reachability::CurrentStatus()
{
    // A default route through an interface that is down counts as no connection. The secondary
    // interface counts as WWAN whatever its device type.
    char name[IF_NAMESIZE] = "";
    if (!NetworkInterfaces::DefaultRouteInterface(name, sizeof(name)) || !IsUp(name)) return REACHABILITY_NONE;
    char secondary[IF_NAMESIZE] = "";
    if (IsWwan(name) || (NetworkInterfaces::Secondary(secondary, sizeof(secondary)) && strcmp(secondary, name) == 0))
        return REACHABILITY_WWAN;
    return REACHABILITY_WIFI;
}

bool Reachability::Relevant(const uint8_t* data, size_t length)
{
    bool relevant = false;
    while (length >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        memcpy(&h, data, sizeof(h));
        // A length below the header's 16 bytes could make the step 0 and the loop endless; one
        // beyond the data would read past it. Either discards the whole datagram, even after a
        // relevant message.
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > length) return false;
        switch (h.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWROUTE:
        case RTM_DELROUTE: relevant = true; break;
        default: break;
        }
        // Messages start at multiples of 4: a length of 30 gives a step of 32. The last message
        // may lack its padding, so a step at or past the end finishes the walk normally.
        size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (step >= length) return relevant;
        data += step;
        length -= step;
    }
    // Bytes after the last message that cannot hold a header: malformed.
    return length == 0 && relevant;
}

void Reachability::IoContextNotify(bool readable, bool)
{
    if (error || hangup) {
        debug->printf("Reachability: routing socket failed");
        Stop();
        return;
    }
    if (!readable) return;
    // The loop empties the socket and only notes that something changed, so a burst of messages
    // costs one Update.
    bool changed = false;
    uint8_t buf[RECEIVE_BUFFER];
    for (;;) {
        sockaddr_nl from;
        socklen_t fromLength = sizeof(from);
        // MSG_TRUNC returns the datagram's full length even if it did not fit. One of 20000 bytes
        // thus shows up as larger than the buffer and counts as a change without being parsed.
        ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Messages were dropped (the socket overran): the state is read anyway.
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            break;
        }
        // Only the kernel speaks for the routing tables.
        if (fromLength < sizeof(from) || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
        if (size_t(n) > sizeof(buf)) {
            changed = true;
            continue;
        }
        if (Relevant(buf, size_t(n))) changed = true;
    }
    if (changed) Update();
}

void Reachability::Update()
{
    int s = CurrentStatus();
    uint32_t a = ios_sockets_get_ip_address();
    // Many routing messages leave both values as they were, and the user hears nothing of those.
    if (s == status && a == address) return;
    // Stored before the call, so Status and Address already give the new values inside it.
    status = s;
    address = a;
    user->ReachabilityChanged(this, status, address);
}
