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
    load: function (key) {
        try { return JSON.parse(localStorage.getItem(key) || "{}") || {}; } catch (e) { return {}; }
    },
    save: function (key, value) { localStorage.setItem(key, JSON.stringify(value)); },
    // The service password opens every local service. It is kept in this
    // tab's session storage only, so that it ends with the session: the
    // origin's local storage lasts across runs and is read by whatever the
    // origin serves later. One given in the page's own address replaces it.
    servicePwd: function () {
        var given = velmora.lib1.params().servicePwd;
        try {
            if (given !== undefined) sessionStorage.setItem("appclient-servicePwd", given);
            return sessionStorage.getItem("appclient-servicePwd") || "";
        } catch (e) { return given || velmora.lib1.keptServicePwd || ""; }
    },
    // Keeps a password the page was handed (for the start address's code)
    // in the same place.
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
