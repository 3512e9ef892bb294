// Base library of the client's pages: the address parameters, the stored
// configuration and small DOM helpers.
var velmora = velmora || {};
velmora.lib1 = {
    // The parameters of the query and the fragment, split at "&".
    params: function (href) {
        var out = {};
        var url = href || window.location.href;
        var parts = [];
        var q = url.indexOf("?");
        var h = url.indexOf("#");
        if (q >= 0) parts.push(url.substring(q + 1, h > q ? h : url.length));
        if (h >= 0) parts.push(url.substring(h + 1));
        parts.join("&").split("&").forEach(function (pair) {
            if (!pair) return;
            var eq = pair.indexOf("=");
            var name = decodeURIComponent(eq < 0 ? pair : pair.substring(0, eq));
            var value = eq < 0 ? "" : decodeURIComponent(pair.substring(eq + 1).replace(/\+/g, " "));
            out[name] = value;
        });
        return out;
    },
    // The stored configuration's addresses that say where pages and their
    // connections go ("proxy", "apirelay") name this origin's own paths or
    // nothing: any page of the origin, or an address of a foreign site, may
    // have written them. They are checked when read and when stored.
    load: function (key) {
        var value;
        try { value = JSON.parse(localStorage.getItem(key) || "{}") || {}; } catch (e) { value = {}; }
        return key === velmora.lib1.CONFIG ? velmora.lib1.ownAddresses(value) : value;
    },
    save: function (key, value) {
        if (key === velmora.lib1.CONFIG) value = velmora.lib1.ownAddresses(value);
        localStorage.setItem(key, JSON.stringify(value));
    },
    CONFIG: "appclient-config",
    // What this origin serves at: the app proxy's and the API relay's
    // paths.
    OWN_PATHS: { proxy: { schemes: ["http:", "https:"], path: /^\/appproxy\/ext\/$/ },
                 apirelay: { schemes: ["ws:", "wss:"], path: /^\/apirelay\/[a-z]+$/ } },
    // Whether address is one of this origin's own for name; an address
    // with user info, a query or a fragment is none.
    ownAddress: function (name, address) {
        var own = velmora.lib1.OWN_PATHS[name];
        if (typeof address !== "string") return false;
        var url;
        try { url = new URL(address); } catch (e) { return false; }
        var secure = location.protocol === "https:";
        return url.protocol === own.schemes[secure ? 1 : 0] && url.host === location.host && !url.username &&
               !url.password && !url.search && !url.hash && own.path.test(url.pathname) &&
               address.indexOf("\\") < 0;
    },
    // The configuration without the addresses that are not this origin's.
    ownAddresses: function (config) {
        var out = {};
        Object.keys(config || {}).forEach(function (k) {
            if (!velmora.lib1.OWN_PATHS.hasOwnProperty(k) || velmora.lib1.ownAddress(k, config[k])) out[k] = config[k];
        });
        return out;
    },
    // The password a page logs in to the local services with. The tab's
    // session storage holds only what the client handed over for this run
    // (worthless once the program stopped); one given in the page's own
    // address serves this load and is never stored: it may be the lasting
    // service password.
    servicePwd: function () {
        var given = velmora.lib1.params().servicePwd;
        if (given !== undefined) return given;
        try {
            return sessionStorage.getItem("appclient-servicePwd") || "";
        } catch (e) { return velmora.lib1.keptServicePwd || ""; }
    },
    // Keeps the credential the client handed the page (for the start
    // address's code or for a password the address gave) for the tab's
    // session.
    keepServicePwd: function (password) {
        try { sessionStorage.setItem("appclient-servicePwd", password); }
        catch (e) { velmora.lib1.keptServicePwd = password; }
    },
    // A page whose logged-in connection to the client ended asks whether
    // the program is still there; when nothing answers on its port it
    // stopped, and the password leaves the tab's session. The next start
    // has a new address anyway, and whoever takes the port next must not
    // find the password in a tab that reloads.
    forgetServicePwdIfStopped: function () {
        var forget = function () {
            try { sessionStorage.removeItem("appclient-servicePwd"); } catch (e) { }
            velmora.lib1.keptServicePwd = "";
        };
        // A stopping program may still answer for a moment after it ended
        // the session: it is asked again a few times.
        var delays = velmora.lib1.STOP_CHECK_DELAYS_MS.slice();
        var ask = function () {
            if (!delays.length) return;
            setTimeout(function () {
                try {
                    fetch("/client/start.htm", { method: "HEAD", cache: "no-store", credentials: "omit" })
                        .then(ask, forget);
                } catch (e) { forget(); }
            }, delays.shift());
        };
        ask();
    },
    STOP_CHECK_DELAYS_MS: [0, 500, 1500, 4000],
    // The address without the named parameter (query or fragment).
    without: function (href, name) {
        var cut = href.search(/[?#]/);
        if (cut < 0) return href;
        var out = href.substring(0, cut);
        href.substring(cut).replace(/([?#&])([^?#&]*)/g, function (all, sep, pair) {
            var key = pair.split("=")[0];
            var keep = key !== name && decodeURIComponent(key) !== name;
            if (sep !== "&") out += sep;
            else if (keep && !/[?#]$/.test(out)) out += "&";
            if (keep) out += pair;
            return all;
        });
        return out.replace(/[?#]$/, "").replace(/\?#/, "#");
    },
    node: function (tag, cls, text, parent) {
        var n = document.createElement(tag);
        if (cls) n.className = cls;
        if (text !== undefined && text !== null) n.textContent = text;
        if (parent) parent.appendChild(n);
        return n;
    },
    clear: function (n) { while (n.firstChild) n.removeChild(n.firstChild); }
};
