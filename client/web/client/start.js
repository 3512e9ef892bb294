// The start page: keeps the start address's parameters, asks for the PBX
// address when none is stored and goes on to the PBX's web app through the
// app proxy.
//
// Any site can send a browser to this page with parameters of its choice,
// and any page of the origin could have written the stored configuration:
// the address's parameters count only in a load whose start code or
// password the client has just accepted (a script that knows the password
// gives it), the stored addresses name only this origin's own paths, a
// server is stored only once the client said it knows it, and the app proxy
// goes on only to a PBX the client knows ("--server=", the registration, or
// the person's choice in this page's form, which the browser posts as a
// form the person submitted). Anything else gets no further than the form.
(function () {
    var lib = velmora.lib1;
    var text = function (k) { return velmora.ui1.lib.text(k); };
    var CONFIG = lib.CONFIG;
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
    // done(the final address), or done(null, status) with the status of an
    // answer that is not ok (0 for none).
    function probe(address, done) {
        var controller = window.AbortController ? new AbortController() : null;
        var timer = setTimeout(function () { if (controller) controller.abort(); }, PROBE_TIMEOUT_MS);
        fetch(address, { redirect: "follow", credentials: "same-origin", signal: controller ? controller.signal : undefined })
            .then(function (response) {
                clearTimeout(timer);
                var config = lib.load(CONFIG);
                if (!response.ok || !response.url || response.url.indexOf(config.proxy) !== 0) {
                    done(null, response.ok ? 0 : response.status);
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

    // One question to the client over a session of its own that logs in
    // with password: done(the answer named answerMt), or done(null) when
    // the login is refused, the session ends or nothing answers in time.
    function ask(password, question, answerMt, done) {
        var url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/client/websocket";
        var finished = false;
        var conn = null;
        var timer = setTimeout(function () { finish(null); }, PROBE_TIMEOUT_MS);
        function finish(answer) {
            if (finished) return;
            finished = true;
            clearTimeout(timer);
            if (conn) conn.close();
            done(answer);
        }
        if (!password) { finish(null); return; }
        conn = new velmora.appwebsocket.Connection(url, "client", password, {
            onconnected: function () { conn.send(question); },
            onmessage: function (msg) { if (msg.mt === answerMt) finish(msg); },
            onclosed: function () { finish(null); }
        });
    }

    // The app proxy forwards only to the PBXs the client knows: asked with
    // the tab's credential, done(false) when the client says the server is
    // none of them, done(true) when it says it knows it. Without an answer
    // (null) the page goes on, and the app proxy itself refuses a server it
    // does not know, but nothing is stored.
    function admit(server, done) {
        ask(lib.servicePwd(), { mt: "AppProxyOrigin", server: server }, "AppProxyOriginResult",
            function (answer) { done(answer ? answer.ok === true : null); });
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
    // it. how: "chosen" for the person's own choice from the form, which is
    // checked against the PBX's version and stored once it answers; "given"
    // for the server of an address whose password the client accepted,
    // stored once the client said it knows it; "stored" for the one kept.
    function goOn(server, how) {
        var chosen = how === "chosen";
        var c = lib.load(CONFIG);
        c.server = server;
        var address = target(c);
        if (!address) { showForm(text("unreachable"), server); return; }
        admit(server, function (known) {
            if (known === false) {
                // A server the client does not know was not chosen here: it
                // is neither kept nor offered.
                if (!chosen) {
                    var stored = lib.load(CONFIG);
                    if (stored.server === server) delete stored.server;
                    lib.save(CONFIG, stored);
                }
                showForm("", chosen ? server : "");
                return;
            }
            // Only a server the client said it knows is stored.
            var keep = function () { if (known === true) lib.save(CONFIG, c); };
            if (how === "given") keep();
            probe(address, function (final, status) {
                // The browser holds more cookies for this host than a
                // request carries, and the client could not have it drop
                // them: the person can.
                if (!final && status === 431) {
                    showForm(text("tooManyCookies").split("%s").join(location.hostname), server);
                    return;
                }
                if (!final) { showForm(text("unreachable"), server); return; }
                if (!chosen) { go(final); return; }
                checkBuild(final, function (result) {
                    if (result === "ok") {
                        keep();
                        go(final);
                    } else if (result === "mismatch") {
                        showMismatch(keep, final);
                    } else {
                        showForm(text("unreachable"), server);
                    }
                });
            });
        });
    }

    function showMismatch(keep, address) {
        lib.clear(page);
        var box = lib.node("div", null, null, page);
        box.id = "mismatch";
        lib.node("p", null, text("mismatch"), box);
        var buttons = lib.node("div", "buttons", null, box);
        var cont = lib.node("button", null, text("continueAnyway"), buttons);
        cont.onclick = function () { keep(); go(address); };
        var change = lib.node("button", "secondary", text("changeServer"), buttons);
        change.onclick = function () { showForm(); };
    }

    // The start address carries a one-time code in place of the service
    // password (an address is seen by others on its way to the browser):
    // it is exchanged once, over this origin, for this run's credential,
    // which goes to this tab's session. done(true) once it is kept.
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

    // A password the address gave counts once the client accepts it: the
    // page logs in with it and keeps, for the tab's session, this run's
    // credential that the client hands over in its place (the given one may
    // be the lasting password). done(true) once the credential is kept.
    function trade(password, done) {
        ask(password, { mt: "RunCredential" }, "RunCredentialResult", function (answer) {
            var credential = answer && typeof answer.pwd === "string" ? answer.pwd : "";
            if (credential) lib.keepServicePwd(credential);
            done(!!credential);
        });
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

    // The client's pages keep nothing in cookies. What another program on
    // this port left for the host goes: the client names in its answers
    // each cookie a request carries, but past the bound of its web server's
    // header a browser's cookies reach it as none at all. Each one this
    // page sees goes for every path on the way to it and, at a name, for
    // every domain from the host up.
    function dropCookies() {
        var paths = ["/"], path = location.pathname, domains = [""], host = location.hostname;
        for (var i = path.indexOf("/", 1); i >= 0; i = path.indexOf("/", i + 1))
            paths.push(path.substring(0, i), path.substring(0, i + 1));
        if (!/^\[|^[0-9.]+$/.test(host))
            for (var at = host; at; at = at.indexOf(".") < 0 ? "" : at.substring(at.indexOf(".") + 1))
                domains.push("; Domain=" + at);
        document.cookie.split(";").forEach(function (c) {
            var name = c.split("=")[0].trim();
            if (!name) return;
            domains.forEach(function (d) {
                paths.forEach(function (p) {
                    document.cookie = name + "=; Max-Age=0; Path=" + p + d;
                });
            });
        });
    }

    function start() {
        try { dropCookies(); } catch (e) { }
        page = document.getElementById("page");
        if (!supported()) {
            page.textContent = text("unsupported");
            return;
        }
        var params = lib.params();
        // Neither the password nor the code stays in the address bar and the
        // history.
        if ((params.servicePwd !== undefined || params.startCode !== undefined) && window.history &&
            history.replaceState)
            history.replaceState(history.state, "",
                                 lib.without(lib.without(window.location.href, "servicePwd"), "startCode"));
        if (params.startCode !== undefined) {
            exchange(params.startCode, function (ok) {
                // A tab that holds a credential already (its start address
                // loaded once more) goes on with it, but not with the
                // address's parameters: a code that was refused proves
                // nothing of them.
                if (!ok && !heldPwd()) {
                    showRefused();
                    return;
                }
                proceed(ok ? params : untrusted(params));
            });
            return;
        }
        if (params.servicePwd !== undefined) {
            trade(params.servicePwd, function (ok) { proceed(ok ? params : untrusted(params)); });
            return;
        }
        proceed(untrusted(params));
    }

    // The credential the tab's session holds (the address's own is gone
    // from it by now, but the page's parameters still see it).
    function heldPwd() {
        try { return sessionStorage.getItem("appclient-servicePwd") || lib.keptServicePwd || ""; }
        catch (e) { return lib.keptServicePwd || ""; }
    }

    function proceed(params) {
        var config = lib.load(CONFIG);
        // A copy of the password an earlier version left in the lasting
        // storage is removed.
        delete config.servicePwd;
        Object.keys(params).forEach(function (k) {
            // A server is stored once the client says it knows it; an
            // address that is not this origin's own leaves the stored one.
            if (k === "action" || k === "servicePwd" || k === "startCode" || k === "server") return;
            if (lib.OWN_PATHS.hasOwnProperty(k) && !lib.ownAddress(k, params[k])) return;
            config[k] = params[k];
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
        if (chosen) { goOn(chosen, "chosen"); return; }
        if (params.action === "config") { showForm(); return; }
        if (params.server) { goOn(params.server, "given"); return; }
        if (!config.server) { showForm(); return; }
        goOn(config.server, "stored");
    }

    window.addEventListener("load", start);
})();
