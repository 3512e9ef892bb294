// The start page: keeps the start address's parameters, asks for the PBX
// address when none is stored and goes on to the PBX's web app through the
// app proxy.
//
// Any site can send a browser to this page with parameters of its choice,
// and any page of the origin could have written the stored configuration:
// the address's parameters count only in a load that has just traded a
// genuine start code (or that carries the service password, as a script
// that knows it gives it), and the app proxy goes on only to a PBX the
// client knows ("--server=", the registration, or the person's choice in
// this page's form, which the browser posts as a form the person
// submitted). Anything else gets no further than the form.
(function () {
    var lib = velmora.lib1;
    var text = function (k) { return velmora.ui1.lib.text(k); };
    var CONFIG = "appclient-config";
    var OLD_VERSIONS = ["13r1", "13r2", "13r3", "14r1"];
    var PROBE_TIMEOUT_MS = 5000;
    // Where the start address's one-time code is exchanged for the service
    // password: the client's own origin.
    var START_CODE = "/client/startcode";
    // Where the server form goes: the client takes a choice only from a
    // form the person submitted, and sends the browser back here.
    var SERVER_CHOICE = "/client/server";
    // The server the person submitted, kept in the tab's session while the
    // form's post makes its way back to this page.
    var CHOSEN = "appclient-chosen";
    var page;

    function supported() {
        try {
            localStorage.setItem("localStorageTest", "1");
            localStorage.removeItem("localStorageTest");
        } catch (e) { return false; }
        return velmora.ui1.lib.supportsVariables();
    }

    // The app's address behind the proxy for a server text; null without
    // both a server and a proxy.
    function target(config) {
        if (!config.server || !config.proxy) return null;
        var server = config.server;
        var cut = server.search(/[?#]/);
        var host = cut < 0 ? server : server.substring(0, cut);
        var rest = cut < 0 ? "" : server.substring(cut + 1).split(/[?#]/).join("&");
        if (host.indexOf("/") < 0) host += "/PBX0";
        return config.proxy + host + "/APPCLIENT/appclient.htm" + (rest ? "#" + rest : "");
    }

    // The probe follows redirects only while they stay below the proxy.
    function probe(address, done) {
        var controller = window.AbortController ? new AbortController() : null;
        var timer = setTimeout(function () { if (controller) controller.abort(); }, PROBE_TIMEOUT_MS);
        fetch(address, { redirect: "follow", credentials: "same-origin", signal: controller ? controller.signal : undefined })
            .then(function (response) {
                clearTimeout(timer);
                var config = lib.load(CONFIG);
                if (!response.ok || !response.url || response.url.indexOf(config.proxy) !== 0) {
                    done(null);
                    return;
                }
                done(response.url);
            }, function () {
                clearTimeout(timer);
                done(null);
            });
    }

    function checkBuild(address, done) {
        var ws = address.replace(/^http/, "ws").replace(/[?#].*$/, "").replace(/\/appclient\.htm$/, "/websocket");
        var socket;
        var answered = false;
        function finish(result) {
            if (answered) return;
            answered = true;
            try { socket.close(); } catch (e) { }
            done(result);
        }
        try { socket = new WebSocket(ws); } catch (e) { done("fail"); return; }
        var timer = setTimeout(function () { finish("fail"); }, PROBE_TIMEOUT_MS);
        socket.onopen = function () { socket.send(JSON.stringify({ mt: "CheckBuild" })); };
        socket.onerror = function () { clearTimeout(timer); finish("fail"); };
        socket.onclose = function () { clearTimeout(timer); finish("fail"); };
        socket.onmessage = function (event) {
            clearTimeout(timer);
            var msg;
            try { msg = JSON.parse(event.data); } catch (e) { finish("fail"); return; }
            if (msg.mt !== "CheckBuildResult") { finish("fail"); return; }
            var mine = lib.load(CONFIG).launcherVersion;
            var theirs = msg.version;
            if (!mine || theirs === mine ||
                (theirs !== undefined && OLD_VERSIONS.indexOf(theirs) < 0 && OLD_VERSIONS.indexOf(mine) < 0))
                finish("ok");
            else
                finish("mismatch");
        };
    }

    function go(address) { window.location.href = address; }

    // The app proxy forwards only to the PBXs the client knows: asked over a
    // session that logs in with the service password, done(false) when the
    // client says the server is none of them. Without an answer the page
    // goes on, and the app proxy itself refuses a server it does not know.
    function admit(server, done) {
        var url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/client/websocket";
        var finished = false;
        var conn = null;
        var timer = setTimeout(function () { finish(true); }, PROBE_TIMEOUT_MS);
        function finish(ok) {
            if (finished) return;
            finished = true;
            clearTimeout(timer);
            if (conn) conn.close();
            done(ok);
        }
        conn = new velmora.appwebsocket.Connection(url, "client", lib.servicePwd(), {
            onconnected: function () { conn.send({ mt: "AppProxyOrigin", server: server }); },
            onmessage: function (msg) { if (msg.mt === "AppProxyOriginResult") finish(msg.ok === true); },
            onclosed: function () { finish(true); }
        });
    }

    // The server form. A choice goes to the client as a form the person
    // submitted (a navigation the browser vouches for), and the page comes
    // back to go on with it.
    function showForm(error, value) {
        lib.clear(page);
        var config = lib.load(CONFIG);
        var logo = document.createElementNS("http://www.w3.org/2000/svg", "svg");
        logo.setAttribute("class", "logo");
        var use = document.createElementNS("http://www.w3.org/2000/svg", "use");
        use.setAttribute("href", "appclient_logo.svg#logo0");
        logo.appendChild(use);
        page.appendChild(logo);
        lib.node("h1", null, text("title"), page);
        var form = lib.node("form", null, null, page);
        form.id = "server-form";
        form.method = "post";
        form.action = SERVER_CHOICE;
        var input = lib.node("input", null, null, form);
        input.type = "text";
        input.id = "server";
        input.name = "server";
        input.placeholder = text("server");
        input.value = value !== undefined ? value : (config.server || "");
        var password = lib.node("input", null, null, form);
        password.type = "hidden";
        password.name = "servicePwd";
        var err = lib.node("div", "error", error || "", form);
        err.id = "error";
        var buttons = lib.node("div", "buttons", null, form);
        var connect = lib.node("button", null, text("connect"), buttons);
        connect.type = "submit";
        connect.id = "connect";
        // No device set-up button: this platform has no set-up service of
        // its own, and the password goes to no port the client does not own.
        form.onsubmit = function (e) {
            var entered = input.value.trim();
            if (!entered) { e.preventDefault(); return; }
            // Without the password the client would refuse the choice: the
            // tab needs the start page file first.
            if (!lib.servicePwd()) {
                e.preventDefault();
                err.textContent = text("noPassword");
                return;
            }
            input.value = entered;
            password.value = lib.servicePwd();
            try { sessionStorage.setItem(CHOSEN, entered); } catch (x) { }
        };
    }

    // The server the person submitted, once: null when none is on its way.
    function takeChosen() {
        try {
            var chosen = sessionStorage.getItem(CHOSEN);
            sessionStorage.removeItem(CHOSEN);
            return chosen;
        } catch (e) { return null; }
    }

    // Goes on to server's app through the app proxy when the client knows
    // it. chosen: the person's own choice from the form, which is checked
    // against the PBX's version and stored once it answers.
    function goOn(server, chosen) {
        var c = lib.load(CONFIG);
        c.server = server;
        var address = target(c);
        if (!address) { showForm(text("unreachable"), server); return; }
        admit(server, function (known) {
            if (!known) {
                // A stored server the client does not know was not chosen
                // here: it is neither kept nor offered.
                if (!chosen) {
                    var stored = lib.load(CONFIG);
                    delete stored.server;
                    lib.save(CONFIG, stored);
                }
                showForm("", chosen ? server : "");
                return;
            }
            probe(address, function (final) {
                if (!final) { showForm(text("unreachable"), server); return; }
                if (!chosen) { go(final); return; }
                checkBuild(final, function (result) {
                    if (result === "ok") {
                        lib.save(CONFIG, c);
                        go(final);
                    } else if (result === "mismatch") {
                        showMismatch(c, final);
                    } else {
                        showForm(text("unreachable"), server);
                    }
                });
            });
        });
    }

    function showMismatch(config, address) {
        lib.clear(page);
        var box = lib.node("div", null, null, page);
        box.id = "mismatch";
        lib.node("p", null, text("mismatch"), box);
        var buttons = lib.node("div", "buttons", null, box);
        var cont = lib.node("button", null, text("continueAnyway"), buttons);
        cont.onclick = function () { lib.save(CONFIG, config); go(address); };
        var change = lib.node("button", "secondary", text("changeServer"), buttons);
        change.onclick = function () { showForm(); };
    }

    // The start address carries a one-time code in place of the service
    // password (an address is seen by others on its way to the browser):
    // it is exchanged once, over this origin, for the password, which goes
    // to this tab's session. done(true) once the password is kept.
    function exchange(code, done) {
        var finished = false;
        var controller = window.AbortController ? new AbortController() : null;
        var timer = setTimeout(function () {
            if (controller) controller.abort();
            finish(false);
        }, PROBE_TIMEOUT_MS);
        function finish(ok) {
            if (finished) return;
            finished = true;
            clearTimeout(timer);
            done(ok);
        }
        fetch(START_CODE, { method: "POST", body: code, cache: "no-store", credentials: "same-origin",
                            headers: { "Content-Type": "text/plain" },
                            signal: controller ? controller.signal : undefined })
            .then(function (response) {
                if (!response.ok) { finish(false); return; }
                return response.text().then(function (password) {
                    if (password) lib.keepServicePwd(password);
                    finish(!!password);
                });
            })
            .catch(function () { finish(false); });
    }

    function showRefused() {
        lib.clear(page);
        var box = lib.node("p", "error", text("codeRefused"), page);
        box.id = "code-refused";
    }

    // The parameters a load may not take: all but "action", which names no
    // server and stores nothing.
    function untrusted(params) {
        return params.action !== undefined ? { action: params.action } : {};
    }

    function start() {
        page = document.getElementById("page");
        if (!supported()) {
            page.textContent = text("unsupported");
            return;
        }
        var params = lib.params();
        var given = params.servicePwd !== undefined;
        // The password goes to this tab's session only, and neither it nor
        // the code stays in the address bar and the history.
        lib.servicePwd();
        if ((given || params.startCode !== undefined) && window.history && history.replaceState)
            history.replaceState(history.state, "",
                                 lib.without(lib.without(window.location.href, "servicePwd"), "startCode"));
        if (params.startCode === undefined) {
            proceed(given ? params : untrusted(params));
            return;
        }
        exchange(params.startCode, function (ok) {
            // A tab that holds the password already (its start address
            // loaded once more) goes on with it, but not with the address's
            // parameters: a code that was refused proves nothing of them.
            if (!ok && !lib.servicePwd()) {
                showRefused();
                return;
            }
            proceed(ok || given ? params : untrusted(params));
        });
    }

    function proceed(params) {
        var config = lib.load(CONFIG);
        // A copy of the password an earlier version left in the lasting
        // storage is removed.
        delete config.servicePwd;
        Object.keys(params).forEach(function (k) {
            if (k !== "action" && k !== "servicePwd" && k !== "startCode") config[k] = params[k];
        });
        config.start = window.location.href.split(/[?#]/)[0];
        if (params.action === "config") {
            delete config.current;
            delete config.primary;
            delete config.secondary;
        }
        lib.save(CONFIG, config);
        if (params.action === "fixcert") {
            go("fixcert.htm");
            return;
        }
        var chosen = takeChosen();
        if (chosen) { goOn(chosen, true); return; }
        if (params.action === "config" || !config.server) { showForm(); return; }
        goOn(config.server, false);
    }

    window.addEventListener("load", start);
})();
