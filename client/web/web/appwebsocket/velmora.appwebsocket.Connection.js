// Client side of the app websocket protocol: challenge login with a SHA-256
// digest, then JSON messages named by "mt".
var velmora = velmora || {};
velmora.appwebsocket = velmora.appwebsocket || {};

velmora.appwebsocket.hex = function (buffer) {
    return Array.prototype.map.call(new Uint8Array(buffer), function (b) {
        return ("0" + b.toString(16)).slice(-2);
    }).join("");
};

velmora.appwebsocket.sha256 = function (text) {
    return crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)).then(velmora.appwebsocket.hex);
};

// url: the websocket address; app: the app name of the login; password:
// the password of the service. Callbacks: onconnected(), onmessage(msg),
// onclosed(reason).
velmora.appwebsocket.Connection = function (url, app, password, callbacks) {
    var self = this;
    var ws = null;
    var closed = false;
    var loggedIn = false;
    this.app = app;

    function close(reason) {
        if (closed) return;
        closed = true;
        try { ws.close(); } catch (e) { }
        if (callbacks.onclosed) callbacks.onclosed(reason);
    }

    // The client ended a session that had logged in: it may have stopped.
    function lost() {
        if (loggedIn && !closed && velmora.lib1 && velmora.lib1.forgetServicePwdIfStopped)
            velmora.lib1.forgetServicePwdIfStopped();
    }

    this.send = function (msg) {
        if (ws && ws.readyState === 1) ws.send(JSON.stringify(msg));
    };
    this.close = function () { close("closed"); };

    try {
        ws = new WebSocket(url);
    } catch (e) {
        setTimeout(function () { close("failed"); }, 0);
        return;
    }
    ws.onopen = function () { self.send({ mt: "AppChallenge" }); };
    ws.onerror = function () { lost(); close("failed"); };
    ws.onclose = function () { lost(); close("closed"); };
    ws.onmessage = function (event) {
        var msg;
        try { msg = JSON.parse(event.data); } catch (e) { return; }
        if (msg.mt === "AppChallengeResult") {
            var text = app + ":::::" + msg.challenge + ":" + (password || "");
            velmora.appwebsocket.sha256(text).then(function (digest) {
                self.send({ mt: "AppLogin", app: app, domain: "", sip: "", guid: "", dn: "", digest: digest });
            });
        } else if (msg.mt === "AppLoginResult") {
            if (msg.ok) {
                loggedIn = true;
                if (callbacks.onconnected) callbacks.onconnected();
            } else {
                close("login");
            }
        } else if (callbacks.onmessage) {
            callbacks.onmessage(msg);
        }
    };
};
