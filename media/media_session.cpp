/*
 * Sets up, connects and tears down one media session over several local addresses. Initialize
 * stores the settings and, if a primary server is given, resolves it and probes the route to it;
 * selectInterfaces then creates one channel per chosen address and transport. Candidates collect
 * in the local configuration, which passes to the user once gathering has ended. Connect gives the
 * remote configuration to the channels, and disconnectIcePath makes the first one to succeed the
 * active channel, which the send calls then use. Closing is asynchronous: the pending lookup, the
 * probe and the channels must all be gone before MediaCloseComplete is called.
 */
#include "media/media_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "media/media_channel.h"
#include "network/network_info.h"
#include "network/tls/ssl.h"
#include "runtime/address_text.h"

#define MLOG(...) Log(LOG_MEDIA, __VA_ARGS__)

namespace {

// Both flags are shared by all sessions and hold true until media_set_connectivity is called. With
// connectivityOnWifi true, media_select_interfaces does not narrow the choice to the primary
// address.
bool connectivityReachable = true;
bool connectivityOnWifi = true;

// Entries beyond this number are dropped silently by media_parse_exclusions.
constexpr unsigned MAX_EXCLUDES = 10;
// Applies to relay and to server reflexive addresses separately, so up to ten of each can be
// offered.
constexpr unsigned MAX_OFFERED = 10;
constexpr int PRIMARY_DNS_TIMEOUT_MS = 1000;
constexpr const char* PROBE_PORT = "443";

// Tells selectInterfaces which step led to it. The value picks the wording of the trace line and
// has no influence on which channels are created.
enum { SELECT_NO_SERVER = 0, SELECT_NOT_RESOLVED = 1, SELECT_NOT_CONNECTED = 2, SELECT_PRIMARY = 3 };

}

void media_set_connectivity(bool reachable, bool onWifi)
{
    // selectInterfaces reads the Wi-Fi flag at the moment it runs, so a change made here later
    // leaves the channels already created as they are.
    connectivityReachable = reachable;
    connectivityOnWifi = onWifi;
}

bool media_reachable()
{
    return connectivityReachable;
}

bool media_on_wifi()
{
    return connectivityOnWifi;
}

// ---------------------------------------------------------------------------
// DnsRequest

DnsRequest::DnsRequest(IDns* dns, IInstanceLog* log, const char* hostName, int timeoutMs, unsigned flags,
                       unsigned port)
    : name(media_strdup(hostName)), port(port), dns(dns), log(log), timeoutMs(timeoutMs), flags(flags)
{
    log->Log(LOG_MEDIA, "DnsRequest(%p)::DnsRequest", static_cast<void*>(this));
}

DnsRequest::~DnsRequest()
{
    log->Log(LOG_MEDIA, "DnsRequest(%p)::~DnsRequest", static_cast<void*>(this));
    media_free(name);
    media_free(address);
}

// The request must stay alive until the result arrives, because it hands itself to the resolver as
// the receiver of the answer.
void DnsRequest::Start(UTask* taskUser)
{
    user = taskUser;
    dns->GetHostByName(name, this, log, timeoutMs, flags, port, nullptr);
}

void DnsRequest::DnsGetHostByNameResult(const char* result, bool isIPv6)
{
    // Frees the previous text first, so a repeated result replaces the address instead of leaking
    // it. A lookup that failed is recognised later by a null address.
    media_free(address);
    address = media_strdup(result);
    ipv6 = isIPv6;
    // Has to be the last statement: Media::dnsRequestComplete deletes the request, so no member
    // may be touched afterwards.
    Complete();
}

// ---------------------------------------------------------------------------
// Interface selection

std::vector<std::string> media_parse_exclusions(const char* text)
{
    std::vector<std::string> out;
    if (!text) return out;
    std::string entry;
    // The terminating zero is handled like a comma and leaves the loop only after the entry before
    // it is stored; otherwise the last entry would be lost.
    for (const char* p = text;; p++) {
        if (*p == ',' || *p == 0) {
            if (!entry.empty() && out.size() < MAX_EXCLUDES) out.push_back(entry);
            entry.clear();
            if (*p == 0) break;
            continue;
        }
        if (*p != ' ' && *p != '\t') entry += *p;
    }
    return out;
}

bool media_excluded(const std::vector<std::string>& excludes, const std::string& address)
{
    // Compares over the length of the shorter text, which makes an entry work as a text prefix:
    // "192.168." matches 192.168.1.5. The test on n keeps an empty entry or address from matching
    // everything.
    for (const std::string& e : excludes) {
        size_t n = std::min(e.size(), address.size());
        if (n && e.compare(0, n, address, 0, n) == 0) return true;
    }
    return false;
}

bool media_loopback_address(const std::string& address)
{
    return address.compare(0, 4, "127.") == 0 || address == "::1";
}

std::vector<MediaInterfaceChoice> media_select_interfaces(const std::vector<MediaInterface>& addresses, uint32 type,
                                                          bool tcp, bool noVpnAddresses, const std::string& primary,
                                                          bool onWifi, const std::vector<std::string>& excludes)
{
    // The primary address counts even when the system does not mark it usable, since the probe has
    // shown that it is in use. The VPN rule is checked first and therefore also holds for the
    // primary address.
    auto usable = [&](const MediaInterface& a) {
        if (noVpnAddresses && a.vpn) return false;
        if (a.address.empty()) return false;
        return a.usable || a.address == primary;
    };
    // Loopback addresses are no candidates (RFC 8445 5.1.1.1): a peer that
    // checks them reaches itself, and a pair over them on a host shared with
    // the peer competes with the real one. Only a session that may use the
    // loopback interface on a host with no other address keeps it, so that
    // such a host still carries video and sharing to itself.
    bool otherAddress = false;
    for (const MediaInterface& a : addresses)
        if (usable(a) && !media_loopback_address(a.address)) otherAddress = true;
    auto candidate = [&](const MediaInterface& a) {
        if (!usable(a)) return false;
        // Audio refuses loopback even when the host has nothing else; the other types refuse it as
        // soon as one usable address of another kind exists.
        if (media_loopback_address(a.address) && (type == MEDIA_TYPE_AUDIO || otherAddress)) return false;
        return true;
    };
    // With TCP each address yields two choices, one for UDP and one for TCP.
    unsigned per = tcp ? 2 : 1;
    // Counted before the list is built, because every choice carries the total. Exclusions are
    // applied in the last loop and not here: three candidates of which one is excluded, without
    // TCP, are numbered 1 of 3 and 2 of 3.
    unsigned total = 0, primaryCount = 0;
    for (const MediaInterface& a : addresses) {
        if (!candidate(a)) continue;
        total += per;
        if (!primary.empty() && a.address == primary) primaryCount += per;
    }
    // Narrows to the primary address when it is known, is itself a candidate, the host is not on
    // Wi-Fi and TCP is off. With addresses A, B and C and B as primary, only B remains, numbered 1
    // of 1; on Wi-Fi all three stay, with a total of 3.
    bool onlyPrimary = !primary.empty() && !onWifi && !tcp && primaryCount != 0;
    if (onlyPrimary) total = primaryCount;
    std::vector<MediaInterfaceChoice> out;
    unsigned number = 0;
    for (const MediaInterface& a : addresses) {
        if (!candidate(a) || media_excluded(excludes, a.address)) continue;
        bool isPrimary = !primary.empty() && a.address == primary;
        if (onlyPrimary && !isPrimary) continue;
        out.push_back({a.address, a.ipv6, isPrimary, false, ++number, total});
        if (tcp) out.push_back({a.address, a.ipv6, isPrimary, true, ++number, total});
    }
    return out;
}

// ---------------------------------------------------------------------------
// Media

Media::Media(IIoMux* iomux, UMedia* user, IInstanceLog* parent, IAppSharingEndpointFactory* sharing)
    : parent(parent), user(user), iomux(iomux), sharing(sharing), dnsUser(this, &Media::dnsRequestComplete,
                                                                          &Media::dnsRequestComplete)
{
    // Without a parent log the session starts with no log flags set.
    logFlags = parent ? parent->logFlags : 0;
    MLOG("Media(%p)::Media", static_cast<void*>(this));
}

Media::~Media()
{
    MLOG("Media(%p)::~Media ch=%d", static_cast<void*>(this), int(ChannelCount()));
    // The owner may delete the session only after MediaCloseComplete; until then the resolver, the
    // probe or a channel may still call back into it. The loop below relies on a channel unlinking
    // itself from the list when it is deleted.
    ASSERT(!dnsRequest && !probe && channels.empty(), "Media::~Media deleted without waiting for MediaCloseComplete");
    while (MediaChannel* c = channels.front()) delete c;
    delete local;
    delete remote;
    delete dns;
    if (addresses) {
        while (LocalAddr* a = addresses->front()) delete a;
        delete addresses;
    }
    media_free(stun);
    media_free(turn);
    media_free(turnUsr);
    media_free(turnPwd);
    media_free(recordingUrl);
    media_free(recordingName);
    media_free(recordingUsr);
    media_free(recordingPwd);
}

unsigned Media::ChannelCount() const
{
    unsigned n = 0;
    for (MediaChannel* c = channels.front(); c; c = c->goNext()) n++;
    return n;
}

// Picks the user's coder list by media type. Without a user or for another type the count is 0,
// and CreateMediaCodecs then offers no codec.
uint32 Media::userCoderCount()
{
    if (!user) return 0;
    if (type == MEDIA_TYPE_AUDIO) return user->NumAudioCoders();
    if (type == MEDIA_TYPE_VIDEO || type == MEDIA_TYPE_VIDEO2) return user->NumVideoCoders();
    if (type == MEDIA_TYPE_APPSHARING) return user->NumAppSharingCoders();
    return 0;
}

// Must map the types exactly as userCoderCount does, because the indexes passed in run up to the
// count returned there.
uint32 Media::userCoder(uint32 index)
{
    if (!user) return 0;
    if (type == MEDIA_TYPE_AUDIO) return user->AvailableAudioCoder(index);
    if (type == MEDIA_TYPE_VIDEO || type == MEDIA_TYPE_VIDEO2) return user->AvailableVideoCoder(index);
    if (type == MEDIA_TYPE_APPSHARING) return user->AvailableAppSharingCoder(index);
    return 0;
}

// Ends in selectInterfaces, either directly or after the lookup and the probe of the primary
// server. In the second case no channel exists yet when this returns.
void Media::Initialize(ISocketProvider* udpProvider, ISocketProvider* tcpProvider, ISocketContext* context,
                       uint16 first, uint16 last, const char* stunText, const char* turnText, const char* user_,
                       const char* password, uint32 mediaType, bool slow, bool onlyTurn, bool noHost,
                       bool withTcp, uint32 dropTxPercent, uint32 dropRxPercent, const char* primaryServer,
                       bool noVpn, istd::list<CodecAssignments>* assignments, bool mux, ISocketProvider* tlsProvider,
                       const char* excludeInterfaces, const char* url, const uint8* id, bool recOn, bool recStream,
                       const char* recName, const char* recUsr, const char* recPwd)
{
    MLOG("Media(%p)::Initialize for %s Ports[%d-%d] socketContext=%p stunSlow %d turnOnly %d iceNoHost %d tcp %d "
         "(%s,%s) dropMedia=tx=%d,rx=%d recordRtpStream=%d noVpnAddresses=%d",
         static_cast<void*>(this), media_type_name(mediaType), first, last, static_cast<void*>(context), slow,
         onlyTurn, noHost, withTcp, stunText ? stunText : "", turnText ? turnText : "", int(dropTxPercent),
         int(dropRxPercent), recStream, noVpn);
    // The session can be initialized once. A second call, or one after Close, does nothing and
    // triggers no callback.
    if (closing || initialized) return;
    initialized = true;

    local = new MediaConfig;
    local->type = mediaType;
    local->dtmfPt = 0;
    local->dtmfRecvPt = 101;
    local->ice = new MediaIceConfig;
    // One buffer serves both the user name fragment and the password, so it must be large enough
    // for the longer of the two. Each is terminated explicitly, since the fragment is followed by
    // a second use of the same memory.
    char chars[ICE_PWD_LENGTH + 1] = {};
    ice_random_chars(chars, ICE_UFRAG_LENGTH);
    chars[ICE_UFRAG_LENGTH] = 0;
    local->ice->usr = media_strdup(chars);
    ice_random_chars(chars, ICE_PWD_LENGTH);
    chars[ICE_PWD_LENGTH] = 0;
    local->ice->pwd = media_strdup(chars);
    local->ice->rtcpMux = mux ? 1 : 0;

    udp = udpProvider;
    tcp = tcpProvider;
    tls = tlsProvider;
    socketContext = context;
    portMin = first;
    // An inverted range shrinks to a single port: first 5000 and last 4000 give 5000 to 5000.
    portMax = last < first ? first : last;
    stun = media_strdup(stunText);
    turn = media_strdup(turnText);
    turnUsr = media_strdup(user_);
    turnPwd = media_strdup(password);
    type = mediaType;
    stunSlow = slow;
    turnOnly = onlyTurn;
    iceNoHost = noHost;
    tcpChannels = withTcp;
    dropTx = dropTxPercent;
    dropRx = dropRxPercent;
    noVpnAddresses = noVpn;
    // The pointer is kept, not the list's contents, and the session does not free it. The list has
    // to exist until CreateMediaCodecs has read it.
    codecAssignments = assignments;
    rtcpMux = mux;
    recordingUrl = media_strdup(url);
    // Exactly 16 bytes are read, so a non-null id must point to at least that many.
    if (id) {
        memcpy(recordingId, id, 16);
        haveRecordingId = true;
    }
    recordOn = recOn;
    recordRtpStream = recStream;
    recordingName = media_strdup(recName);
    recordingUsr = media_strdup(recUsr);
    recordingPwd = media_strdup(recPwd);

    // The channels need a certificate whose fingerprint can be announced. If the context has none,
    // a new one is made and set for both the server and the client side, because the DTLS role is
    // known only when Connect is called.
    if (socketContext) {
        size_t n = 0;
        if (!socketContext->GetCertificateFingerprint(&n) || n == 0) {
            MLOG("Media(%p)::Initialize no certificate fingerprint available!", static_cast<void*>(this));
            size_t length = 0;
            char* pem = GetSSLProvider()->CreateCertificate(this, &length, 0);
            if (pem) {
                socketContext->SetServerCertificate(pem, length, nullptr);
                socketContext->SetClientCertificate(pem, length, nullptr);
                CertificateInfo info;
                GetSSLProvider()->ValidateCertificate(this, pem, length, &info, true, false);
                free(pem);
            }
        }
    }

    // Has to precede every path to selectInterfaces, which reads this list.
    excludes = media_parse_exclusions(excludeInterfaces);
    if (excludeInterfaces) {
        MLOG("Media(%p)::ParseExcludeInterface excludeInterfaces=%s (%s)", static_cast<void*>(this),
             excludeInterfaces, "");
        for (size_t i = 0; i < excludes.size(); i++)
            MLOG("Media(%p)::ParseExcludeInterface[%d] exclude interface %s %p (%p)", static_cast<void*>(this),
                 int(i), excludes[i].c_str(), static_cast<const void*>(excludes[i].c_str()),
                 static_cast<void*>(this));
    }

    if (primaryServer && *primaryServer) {
        const char* p = primaryServer;
        while (*p == ' ' || *p == '\t') p++;
        std::string host;
        unsigned port = 0;
        // Brackets protect the colons of an IPv6 literal: "[::1]:3478" gives host "::1" and port
        // 3478. If the closing bracket is missing, the rest of the text becomes the host and the
        // port stays 0.
        if (*p == '[') {
            const char* end = strchr(p, ']');
            host.assign(p + 1, end ? size_t(end - p - 1) : strlen(p + 1));
            p = end ? end + 1 : p + strlen(p);
        }
        else {
            // Without brackets the host ends at the first colon, so an IPv6 literal needs them. A
            // name without a colon leaves the port at 0.
            const char* end = p;
            while (*end && *end != ':') end++;
            host.assign(p, size_t(end - p));
            p = end;
        }
        if (*p == ':') port = unsigned(strtoul(p + 1, nullptr, 10));
        dns = IDns::Create(iomux);
        dnsRequest = new DnsRequest(dns, this, host.c_str(), PRIMARY_DNS_TIMEOUT_MS, 0, port);
        dnsRequest->Start(&dnsUser);
        // Selection now waits for dnsRequestComplete, which is reached whether or not the name
        // resolves.
        return;
    }
    selectInterfaces(nullptr, SELECT_NO_SERVER);
}

// Continues what Initialize began: a resolved address starts the probe, a failed lookup selects
// interfaces without a primary address. The request is deleted on every path.
void Media::dnsRequestComplete(DnsRequest* request)
{
    MLOG("Media(%p,%p)::dnsRequestComplete %s -> %s (%d)", static_cast<void*>(this), static_cast<void*>(request),
         request->name ? request->name : "", request->address ? request->address : "", request->ipv6);
    if (request != dnsRequest) {
        delete request;
        return;
    }
    // Cleared before tryCloseComplete, which refuses to finish while a request is still recorded.
    dnsRequest = nullptr;
    if (closing) {
        delete request;
        tryCloseComplete();
        return;
    }
    if (request->address) {
        // The probe exists to learn which local address the system picks on the way to the server.
        // SocketConnectComplete reads that address; no media goes over this socket.
        probe = udp->CreateSocket(iomux, this, this, request->ipv6, nullptr);
        // An IPv6 address needs brackets before the port can be appended: "::1" becomes
        // "[::1]:443", while an IPv4 address is used unchanged.
        std::string target = request->ipv6 ? "[" + std::string(request->address) + "]" : request->address;
        target += ":";
        target += PROBE_PORT;
        // The target text holds its own copy of the address, so the request can go before the
        // connect, whose callbacks may run at once.
        delete request;
        probe->Connect(target.c_str(), nullptr);
        return;
    }
    delete request;
    // A non-null address list marks that the selection has been made. Running it again would leak
    // the list and create the channels twice.
    if (!addresses) selectInterfaces(nullptr, SELECT_NOT_RESOLVED);
}

void Media::SocketConnectComplete(ISocket* socket)
{
    // Starts out empty, so if no local address is filled in, the selection simply runs without a
    // primary address.
    char text[128] = "";
    uint16_t port = 0;
    socket->GetLocalAddress(text, sizeof text, &port);
    MLOG("Media(%p)::SocketConnectComplete %s:%d", static_cast<void*>(this), text, port);
    // The probe has done its work once the address is read. It is deleted in SocketShutdown and
    // not here, as the socket is still in its own callback.
    socket->Shutdown();
    if (!closing && !addresses) selectInterfaces(text, SELECT_PRIMARY);
}

// Reached after a successful probe as well as after a failed one. The address list tells them
// apart: if it is still null, no connect completed and the selection is made now without a primary
// address.
void Media::SocketShutdown(ISocket* socket, uint32_t)
{
    MLOG("Media(%p)::SocketShutdown interfaces=%p", static_cast<void*>(this), static_cast<void*>(addresses));
    if (socket != probe) return;
    delete probe;
    // Must be null before tryCloseComplete, which waits for the probe to disappear.
    probe = nullptr;
    if (closing) {
        tryCloseComplete();
        return;
    }
    if (!addresses) selectInterfaces(nullptr, SELECT_NOT_CONNECTED);
}

// Creates the channels of the session. An empty or null primary address means that none is known.
// The address list is kept afterwards, since the callbacks use it as the mark that the selection
// has run.
void Media::selectInterfaces(const char* primaryAddress, int how)
{
    addresses = INetwork::GetLocalAddresses();
    std::vector<MediaInterface> list;
    for (LocalAddr* a = addresses->front(); a; a = a->goNext()) {
        MediaInterface m;
        // An address without text becomes an empty string, which media_select_interfaces rejects.
        m.address = a->address ? a->address : "";
        m.ipv6 = a->ipv6;
        m.usable = a->preferred;
        m.vpn = a->vpn;
        list.push_back(m);
    }
    std::string primary = primaryAddress ? primaryAddress : "";
    // Only traces the matches; the entries are actually left out by media_select_interfaces.
    for (const std::string& e : excludes)
        for (const MediaInterface& m : list)
            if (media_excluded({e}, m.address))
                MLOG("Media(%p)::ExcludeMediaInterface %s", static_cast<void*>(this), m.address.c_str());
    std::vector<MediaInterfaceChoice> choices =
        media_select_interfaces(list, type, tcpChannels, noVpnAddresses, primary, media_on_wifi(), excludes);
    if (choices.empty()) {
        // Said whatever the log flags, and on the terminal: otherwise the
        // call connects and stays silent with nothing anywhere to say why.
        bool loopbackOnly = true;
        // A single address that is not loopback changes the message to "none left to use", which
        // points to exclusions or other settings instead of a missing network.
        for (const MediaInterface& m : list)
            if (!m.address.empty() && !media_loopback_address(m.address)) loopbackOnly = false;
        // The person's line names the kind of media as a person would; the
        // trace line below it keeps which session it was.
        MLOG("Media(%p)::no usable local address for %s", static_cast<void*>(this), media_type_name(type));
        debug->printf("ordalis: no usable local address for %s (%s): this call has no %s",
                      type == MEDIA_TYPE_AUDIO ? "audio" : type == MEDIA_TYPE_VIDEO ? "video" : "application sharing",
                      loopbackOnly ? "loopback only, no network interface has an address" : "none left to use",
                      type == MEDIA_TYPE_AUDIO ? "sound" : "media of this kind");
    }
    for (const MediaInterfaceChoice& c : choices) {
        MediaChannel* channel = new MediaChannel(this, c);
        channels.push_back(channel);
        switch (how) {
        case SELECT_PRIMARY:
            MLOG("Media(%p,%p)::Interface LocalAddr(%d/%d) %s (primary=%d/%d) Media %s ipv6 %d Channel %p",
                 static_cast<void*>(this), static_cast<void*>(user), c.number, c.total, c.address.c_str(),
                 c.primary, 1, media_type_name(type), c.ipv6, static_cast<void*>(channel));
            break;
        case SELECT_NO_SERVER:
            MLOG("Media(%p,%p)::Interface(%d/%d) LocalAddr %s (primary=%d) Media %s ipv6 %d Channel %p",
                 static_cast<void*>(this), static_cast<void*>(user), c.number, c.total, c.address.c_str(),
                 c.primary, media_type_name(type), c.ipv6, static_cast<void*>(channel));
            break;
        case SELECT_NOT_RESOLVED:
            MLOG("Media(%p,%p)::dnsRequestComplete LocalAddr(%d/%d) %s (primary=%d) Media %s ipv6 %d Channel %p",
                 static_cast<void*>(this), static_cast<void*>(user), c.number, c.total, c.address.c_str(),
                 c.primary, media_type_name(type), c.ipv6, static_cast<void*>(channel));
            break;
        default:
            MLOG("Media(%p,%p)::Interface LocalAddr(%d/%d) %s (primary=%d) Media %s ipv6 %d Channel %p",
                 static_cast<void*>(this), static_cast<void*>(user), c.number, c.total, c.address.c_str(),
                 c.primary, media_type_name(type), c.ipv6, static_cast<void*>(channel));
            break;
        }
    }
    // Without channels nothing will ever report the end of gathering, so the user gets the
    // configuration here, with neither candidates nor codecs. It belongs to the user from then on,
    // and local is cleared first so that it is not delivered or freed a second time.
    if (channels.empty() && local && user) {
        MediaConfig* config = local;
        local = nullptr;
        user->MediaInitializeComplete(this, config);
    }
}

// Returns true when the candidate has been taken into the local configuration, which then holds
// it. On false it is neither stored nor freed, and stays with the caller.
bool Media::addIceCandidate(IceCandidate* c)
{
    MLOG("Media(%p,%p)::addIceCandidate type %d addr %s:%d,%d related (%s:%d,%d)", static_cast<void*>(this),
         static_cast<void*>(c), int(c->type), c->addr ? c->addr : "", c->rtp, c->rtcp, c->r_addr ? c->r_addr : "",
         c->r_rtp, c->r_rtcp);
    if (!local || !local->ice || !c->addr) return false;
    std::string addr = c->addr;
    auto has = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), addr) != v.end(); };
    if (c->type == CANDIDATE_RELAY) {
        // Duplicates are judged by address alone, without the port, so two channels that obtain
        // relays on the same address contribute one candidate.
        if (has(relayAddrs) || relayAddrs.size() >= MAX_OFFERED) return false;
        relayAddrs.push_back(addr);
    }
    else if (turnOnly) {
        return false;
    }
    else if (c->type == CANDIDATE_SRFLX) {
        // A reflexive address equal to its related address means there is no translation in
        // between, and the candidate would add nothing. One already offered as reflexive or as
        // relay is refused too: two channels behind the same router with the same public address
        // yield one candidate.
        if ((c->r_addr && addr == c->r_addr) || has(srflxAddrs) || has(relayAddrs)) return false;
        if (srflxAddrs.size() >= MAX_OFFERED) return false;
        srflxAddrs.push_back(addr);
    }
    else if (iceNoHost) {
        return false;
    }
    char text[16];
    // The counter advances for accepted candidates only, and each gets a foundation of its own in
    // place of the one it came with.
    snprintf(text, sizeof text, "%u", foundation++);
    media_free(c->foundation);
    c->foundation = media_strdup(text);
    local->ice->candidates.push_back(c);
    local->ice->candidateCount++;
    return true;
}

// Ends gathering for the whole session. Channels still busy are cut short once each configured
// server kind has delivered: with STUN alone, srflxFound is enough; with TURN as well, relayFound
// is needed too; with neither, the condition holds at once.
void Media::tryMediaInitialized(bool srflxFound, bool relayFound)
{
    // local is null once the configuration has been delivered, so later calls end here.
    if (closing || !local) return;
    bool stunConfigured = stun && *stun;
    bool turnConfigured = turn && *turn;
    bool allDone = true;
    for (MediaChannel* c = channels.front(); c; c = c->goNext()) {
        if (c->iceDone) continue;
        allDone = false;
        MLOG("Media(%p):tryMediaInitialized %x,%x,%x,%x", static_cast<void*>(this), srflxFound, relayFound,
             stunConfigured, turnConfigured);
        if ((!stunConfigured || srflxFound) && (!turnConfigured || relayFound)) {
            MLOG("Media(%p,%d,%d):tryMediaInitialized channel %p, %s still not finished", static_cast<void*>(this),
                 srflxFound, relayFound, static_cast<void*>(c), c->address.c_str());
            c->cutShort();
        }
    }
    if (!allDone) {
        // cutShort may have completed channels synchronously.
        for (MediaChannel* c = channels.front(); c; c = c->goNext())
            if (!c->iceDone) return;
    }
    // Reports whether a configured TURN server produced at least one accepted relay address.
    if (turnConfigured) channel_turn_gathering_ended(!relayAddrs.empty());
    // Must come before local is handed over, because the codecs are written into it.
    CreateMediaCodecs();
    MediaConfig* config = local;
    local = nullptr;
    if (user) user->MediaInitializeComplete(this, config);
    else delete config;
}

// Chooses the default address and port of the configuration and adds the user's codecs to it. The
// primary channel comes first, then the first IPv4 channel with an address and a port, then simply
// the first channel.
void Media::CreateMediaCodecs()
{
    if (!local) return;
    MediaChannel* chosen = nullptr;
    for (MediaChannel* c = channels.front(); c && !chosen; c = c->goNext())
        if (c->primary) chosen = c;
    for (MediaChannel* c = channels.front(); c && !chosen; c = c->goNext())
        if (!c->ipv6 && !c->address.empty() && c->rtpPort) chosen = c;
    if (!chosen) chosen = channels.front();
    if (chosen) {
        media_free(local->addr);
        local->addr = media_strdup(chosen->address.c_str());
        local->port = chosen->rtpPort;
        MLOG("Media(%p)::CreateMediaCodecs %s:%d", static_cast<void*>(this), local->addr, local->port);
    }
    auto add = [&](uint32 index) {
        Codec* c = new Codec;
        c->coder = userCoder(index);
        c->number = index;
        c->recv = type == MEDIA_TYPE_APPSHARING ? 1024 : 0;
        // Each codec gets its own copy of the address, independent of the one in the
        // configuration.
        c->addr = media_strdup(local->addr);
        c->port = local->port;
        c->pt = 0;
        // The first assignment for the same coder decides the payload type; without one it stays
        // 0.
        if (codecAssignments)
            for (CodecAssignments* a = codecAssignments->front(); a; a = a->goNext())
                if (a->coder == c->coder) {
                    c->pt = a->pt;
                    break;
                }
        local->codecs.push_back(c);
    };
    if (type == MEDIA_TYPE_AUDIO && recordRtpStream) {
        // A recorded audio stream offers just the coder at index 3. A user with three coders or
        // fewer gets no codec at all, since that index does not exist.
        if (userCoderCount() > 3) add(3);
        return;
    }
    uint32 n = userCoderCount();
    for (uint32 i = 0; i < n; i++) add(i);
}

// Takes ownership of newRemote, also when the session is closing. It may be called again: the
// former remote configuration is freed and the state of the previous attempt is reset.
void Media::Connect(MediaConfig* newRemote, uint32 iceRole, uint32 remoteSetupRole)
{
    if (closing) {
        delete newRemote;
        return;
    }
    delete remote;
    remote = newRemote;
    MLOG("Media(%p)::Connect type MediaType=%s iceRole=%u dtlsRole=%u", static_cast<void*>(this),
         !remote ? "UNKNOWN" : remote->type ? "VIDEO" : "AUDIO", iceRole, remoteSetupRole);
    // Until a channel succeeds again, the send calls below do nothing.
    active = nullptr;
    // Multicast has no competing paths, so a single channel is connected, the first IPv4 one if
    // there is any. disconnectIcePath recognises it by this pointer and reports its result
    // directly.
    if (remote && remote->IsMulticast()) {
        MediaChannel* chosen = nullptr;
        for (MediaChannel* c = channels.front(); c && !chosen; c = c->goNext())
            if (!c->ipv6) chosen = c;
        if (!chosen) chosen = channels.front();
        multicast = chosen;
        if (chosen) chosen->Connect(remote, iceRole, remoteSetupRole);
        return;
    }
    // Without this reset a repeated Connect would be taken as already answered, and its result
    // would be swallowed.
    connectReported = false;
    firstRequest = false;
    // Nominations answered before this Connect are taken again when the
    // channels handle the checks they kept.
    nominationHolder = nullptr;
    error4 = MediaChannelError();
    error6 = MediaChannelError();
    // No channel can report a failure here, so the result is given at once. The text depends on
    // whether a remote configuration was supplied.
    if (channels.empty()) {
        if (user) user->MediaConnectResult(this, connect_result_text(remote ? CONNECT_ICE_FAILED
                                                                            : CONNECT_NO_REMOTE_CONFIG));
        return;
    }
    for (MediaChannel* c = channels.front(); c; c = c->goNext()) c->Connect(remote, iceRole, remoteSetupRole);
}

// True for the first caller after each Connect and false for the rest, across all channels of the
// session.
bool Media::iceFirstRequest()
{
    if (firstRequest) return false;
    firstRequest = true;
    return true;
}

// Lets one channel at a time hold the nomination, so two paths cannot both be accepted. The holder
// may ask again and still gets true; others are refused until it releases.
bool Media::iceTakeNomination(MediaChannel* channel)
{
    if (nominationHolder && nominationHolder != channel) return false;
    nominationHolder = channel;
    return true;
}

void Media::iceReleaseNomination(MediaChannel* channel)
{
    // A channel that does not hold the nomination cannot take it from the one that does.
    if (nominationHolder == channel) nominationHolder = nullptr;
}

// Collects the outcomes of all channels into one result for the user. Reason 0 means the channel
// connected: the first such call wins and ends the others. A failure is passed on only when no
// channel is left that could still succeed.
void Media::disconnectIcePath(MediaChannel* channel, uint32 reason, const MediaChannelError* error)
{
    if (error && error->code) {
        // Keeps the first error of each address family, so that a later one does not hide the
        // original cause.
        MediaChannelError& stored = channel->ipv6 ? error6 : error4;
        if (!stored.set || (!stored.code && error->code)) {
            stored = *error;
            stored.set = true;
        }
    }
    if (channel == multicast) {
        if (reason == 0) active = channel;
        if (user) user->MediaConnectResult(this, connect_result_text(reason));
        return;
    }
    if (reason == 0) {
        // A second path that succeeds late must not replace the one already reported.
        if (connectReported) return;
        connectReported = true;
        // Set before the callback, so the user can already send from within MediaConnectResult.
        active = channel;
        if (user) user->MediaConnectResult(this, nullptr);
        for (MediaChannel* c = channels.front(); c; c = c->goNext()) {
            if (c == channel) continue;
            MLOG("MediaChannel(%p)::disconnectIcePath disc=%d", static_cast<void*>(c), 0);
            c->iceAbortConnect(0);
            // Marks the losers as done, so they no longer count as pending.
            c->finished = true;
        }
        return;
    }
    if (connectReported) return;
    // With three channels, the first two failures return here and the third goes on. The failing
    // channel must have set its own finished flag before calling, or the result would never be
    // given.
    for (MediaChannel* c = channels.front(); c; c = c->goNext())
        if (!c->finished) return;
    connectReported = true;
    if (reason == CONNECT_ICE_FAILED && user) {
        ChannelMediaError* e;
        // An IPv4 error takes precedence over an IPv6 one; if neither was recorded, a general ICE
        // error is sent. The event precedes the connect result, so the user knows the cause when
        // the failure arrives.
        if (error4.code)
            e = new ChannelMediaError(error4.code, error4.text.c_str(), error4.src.c_str());
        else
            e = new ChannelMediaError(error6.code ? error6.code : MEDIA_ERROR_ICE,
                                      error6.code ? error6.text.c_str() : MEDIA_TEXT_ICE,
                                      error6.code ? error6.src.c_str() : "RTP");
        user->MediaEventReceived(this, CHANNEL_MEDIA_ERROR, e);
    }
    // Tells the resolver which server addresses failed. Servers given as a literal address are
    // skipped, as no lookup produced them.
    for (const MediaChannelError* e : {&error4, &error6}) {
        if (!e->code || e->serverAddress.empty() || !e->serverPort || e->serverName.empty()) continue;
        IPaddr literal = ip_address_from_text(e->serverName.c_str());
        if (!literal.IsZero()) continue;
        // The resolver exists already only if a primary server was configured.
        if (!dns) dns = IDns::Create(iomux);
        dns->UnsuitableAddress(e->serverName.c_str(), this, e->serverAddress.c_str(), e->serverPort, nullptr);
    }
    if (user) user->MediaConnectResult(this, connect_result_text(reason));
}

// Unlinks and deletes the channel, so the caller must not touch it afterwards. Pointers to it are
// cleared first, which stops the send calls if it was the active one.
void Media::channelDisconnected(MediaChannel* channel)
{
    MLOG("Media(%p):channelDisconnected %p == %p", static_cast<void*>(this), static_cast<void*>(channel),
         static_cast<void*>(active));
    channels.remove(channel);
    if (active == channel) active = nullptr;
    if (multicast == channel) multicast = nullptr;
    delete channel;
    if (closing) tryCloseComplete();
}

void Media::Close()
{
    MLOG("Media(%p)::Close type=%s channels=%d multicast=%d", static_cast<void*>(this), media_type_name(type),
         int(ChannelCount()), multicast != nullptr);
    if (closing) return;
    // Set before the channels are disconnected, because their callbacks test it to decide whether
    // the close can be completed.
    closing = true;
    // Every channel goes, also those a multicast session never connected:
    // closing waits for all of them.
    for (MediaChannel* c = channels.front(); c;) {
        // Read in advance, since Disconnect may lead to channelDisconnected, which deletes the
        // channel.
        MediaChannel* next = c->goNext();
        c->Disconnect(1);
        c = next;
    }
    delete remote;
    remote = nullptr;
    if (addresses) {
        while (LocalAddr* a = addresses->front()) delete a;
        delete addresses;
        addresses = nullptr;
    }
    // When nothing is pending, no later callback would finish the close. It is scheduled on the
    // multiplexer and completed by IoExec, so the user is not called back from here.
    if (!dnsRequest && !probe && channels.empty()) iomux->SetExec(this, nullptr);
}

// Called whenever something the close waits for has ended. The last of them finds all conditions
// met and finishes; earlier calls return without effect.
void Media::tryCloseComplete()
{
    if (!closing || closeCompleted || dnsRequest || probe || !channels.empty()) return;
    DeleteAll();
}

void Media::IoExec(void*)
{
    tryCloseComplete();
}

void Media::DeleteAll()
{
    if (closeCompleted) return;
    closeCompleted = true;
    MLOG("Media(%p)::DeleteAll", static_cast<void*>(this));
    media_free(stun);
    media_free(turn);
    media_free(turnUsr);
    media_free(turnPwd);
    // The destructor frees the same members again, so they must be null by then.
    stun = turn = turnUsr = turnPwd = nullptr;
    while (MediaChannel* c = channels.front()) delete c;
    delete local;
    local = nullptr;
    delete dns;
    dns = nullptr;
    foundation = 0;
    firstRequest = false;
    relayAddrs.clear();
    srflxAddrs.clear();
    // Stays the last statement, because the user may delete the session in this callback.
    if (user) user->MediaCloseComplete(this);
}

// Operations on the active channel.

void Media::EndpointSend(const void* data, unsigned length, uint32 timestamp, uint32 mode, uint32 flag)
{
    // Without an active channel the data is dropped silently. The same holds for the other
    // operations that follow this pattern.
    if (active) active->EndpointSend(data, length, timestamp, 0, mode, flag != 0);
}

void Media::RtpSend(const uint8* payload, unsigned length, uint32 timestamp, unsigned sequenceAdvance, bool marker)
{
    if (active) active->RtpSend(payload, length, timestamp, sequenceAdvance, marker);
}

void Media::RtcpSend(const uint8* packet)
{
    if (active) active->RtcpSend(packet);
}

void Media::SendFullIntraRequest(bool repeat)
{
    if (active) active->SendFullIntraRequest(repeat ? 1 : 0);
}

void Media::SendDtmf(char digit, uint8 payloadType)
{
    if (active) active->SendDtmf(digit, payloadType);
}

void Media::SetRecording(int value)
{
    if (active) active->SetRecording(value);
}

void Media::SendFullIntraRequestAll()
{
    SendFullIntraRequest(false);
}

void Media::EndpointSendType3(const void* data, unsigned length, uint32 value)
{
    if (!active) return;
    // The message goes to the sharing endpoint if the active channel has one, and otherwise
    // directly over SCTP.
    if (active->endpoint)
        active->EndpointSend(data, length, 0, value, 3, false);
    else
        active->SctpSend(static_cast<const uint8*>(data), length, value);
}

uint8* Media::TakeSctpMessage(const uint8* data)
{
    // Asks every channel and not just the active one, and stops at the first that recognises the
    // data. Null means that none did.
    for (MediaChannel* c = channels.front(); c; c = c->goNext())
        if (uint8* taken = c->TakeMessage(data)) return taken;
    return nullptr;
}

void Media::RewriteIceCredentials(const char* usr, const char* pwd)
{
    for (MediaChannel* c = channels.front(); c; c = c->goNext()) c->RewriteIceCredentials(usr, pwd);
}

void Media::ClearSrtpSessions()
{
    for (MediaChannel* c = channels.front(); c; c = c->goNext()) c->ClearSrtpSessions();
}

uint32 Media::RtcpReceived()
{
    // Without an active channel the count is 0, so it can fall back to 0 after a reconnect or a
    // close.
    return active ? active->Counters().rtcpReceived : 0;
}

// ---------------------------------------------------------------------------
// Provider

IMedia* MediaProvider::CreateMedia(IIoMux* iomux, UMedia* user, IInstanceLog* log, bool)
{
    // Every session made by this provider shares its application sharing factory. The caller owns
    // the session and deletes it after MediaCloseComplete.
    return new Media(iomux, user, log, sharing);
}

IMediaProvider* IMediaProvider::Create()
{
    // A provider made this way has no application sharing factory, so its sessions receive a null
    // one.
    return new MediaProvider(nullptr);
}
