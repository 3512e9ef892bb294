// The client's settings page: the settings of this platform, the hotkeys and
// external apps of desktop platforms, and the trace flags with the log
// download. It talks to "/client" as the app "client" with the service
// password the start address handed over.
(function () {
    var lib = velmora.lib1;
    var text = function (k) { return velmora.ui1.lib.text(k); };
    var conn = null;
    var config = {};
    var flagNames = null;
    var controls = {};   // item name -> function(item) updating the control
    var traceSwitches = [];
    var mailButton = null;

    function platform() {
        var ua = navigator.userAgent;
        if (/KT514/.test(ua)) return "deskphone";
        if (/iPhone|iPad|iPod/.test(ua)) return "ios";
        if (/Android/.test(ua)) return "android";
        if (/Windows/.test(ua)) return "windows";
        if (/Macintosh|Mac OS X/.test(ua)) return "mac";
        return "linux";
    }

    function send(msg) { if (conn) conn.send(msg); }
    function setItem(name, value) {
        var settings = {};
        settings[name] = { value: value, force: false };
        send({ mt: "ClientConfig", adminSettings: settings });
    }

    function item(name) { return config[name] || {}; }

    function addSwitch(pane, name) {
        var s = new velmora.ui1.Switch(pane, text(name), "switch-" + name, function (on) { setItem(name, on); });
        controls[name] = function (it) { s.set(it.value === true, it.force === true); };
    }

    function addSelect(pane, name, choices) {
        var row = lib.node("label", "row", null, pane);
        lib.node("span", null, text(name), row);
        var select = lib.node("select", null, null, row);
        select.id = "select-" + name;
        choices.forEach(function (c) {
            var o = lib.node("option", null, c[1], select);
            o.value = String(c[0]);
        });
        select.onchange = function () {
            var v = select.value;
            setItem(name, /^[0-9]+$/.test(v) ? parseInt(v, 10) : v);
        };
        controls[name] = function (it) {
            if (it.value !== undefined) select.value = String(it.value);
            select.disabled = it.force === true;
        };
    }

    function addHotkey(pane, name, withLink) {
        var row = lib.node("div", "row", null, pane);
        lib.node("span", null, text(name), row);
        var key = lib.node("input", null, null, row);
        key.type = "text";
        key.placeholder = "--none--";
        var link = null;
        if (withLink) {
            link = lib.node("input", null, null, row);
            link.type = "text";
            link.placeholder = text("appLink");
        }
        function commit() {
            var settings = {};
            var v = { value: key.value.trim() || "--none--", force: false };
            if (link) v.appLink = link.value;
            settings[name] = v;
            send({ mt: "ClientConfig", adminSettings: settings });
        }
        key.onchange = commit;
        if (link) link.onchange = commit;
        controls[name] = function (it) {
            key.value = it.value && it.value !== "--none--" ? it.value : "";
            if (link) link.value = it.appLink || "";
            key.disabled = it.force === true;
            if (link) link.disabled = it.force === true;
        };
    }

    function externalApps(pane) {
        var list = lib.node("div", null, null, pane);
        var form = lib.node("div", "row", null, pane);
        var name = lib.node("input", null, null, form); name.placeholder = text("name");
        var path = lib.node("input", null, null, form); path.placeholder = text("path");
        var param = lib.node("input", null, null, form); param.placeholder = text("param");
        var auto = new velmora.ui1.Switch(form, text("autostartApp"), null, function () { });
        var add = lib.node("button", null, text("add"), form);
        add.onclick = function () {
            if (!name.value || !path.value) return;
            var apps = config.externalApps || [];
            var id = apps.reduce(function (m, a) { return Math.max(m, a.id); }, 0) + 1;
            send({ mt: "ClientConfig", externalAppId: id, externalAppName: name.value, externalAppPath: path.value,
                   externalAppParam: param.value, externalAutostartApp: auto.input.checked });
        };
        controls.externalApps = function () {
            lib.clear(list);
            (config.externalApps || []).forEach(function (a) {
                var row = lib.node("div", "row", null, list);
                lib.node("span", null, a.name + " (" + a.path + ")", row);
                var remove = lib.node("button", "secondary", text("remove"), row);
                remove.onclick = function () { send({ mt: "ClientConfig", externalAppId: a.id }); };
            });
        };
    }

    // The mask is two 8-digit halves: JavaScript numbers do not hold 64 bits.
    function xorMask(mask, flag) {
        var out = "";
        for (var i = 0; i < 16; i += 8) {
            var v = (parseInt(mask.substr(i, 8), 16) ^ parseInt(flag.substr(i, 8), 16)) >>> 0;
            out += ("0000000" + v.toString(16)).slice(-8);
        }
        return out;
    }
    function maskHas(mask, flag) {
        for (var i = 0; i < 16; i += 8)
            if ((parseInt(mask.substr(i, 8), 16) & parseInt(flag.substr(i, 8), 16)) >>> 0) return true;
        return false;
    }
    function currentMask() {
        var v = item("logFlags").value;
        return typeof v === "string" && /^[0-9a-fA-F]{16}$/.test(v) ? v.toLowerCase() : "0000000000000000";
    }

    // The log opens with the lasting service password only, which this page
    // never holds: the browser asks the person for it (user "log") and
    // saves what comes as log.txt. It is asked for in a frame of this page,
    // so that the tab stays here: a download leaves the frame hidden, a
    // prompt given up shows the log's own page there, which says which
    // login it wants. The frame's address is in this page's own folder
    // (this run's): a page another program on the port left in the
    // browser's cache at a plain address would show in the frame instead,
    // beside this page and its session.
    //
    // Where the log's own host is of another site than this page (at an
    // address of the loopback, over https) the browser asks no login for a
    // frame of it, nor lets an https page frame a plain one: the frame then
    // says so, and the log opens in a window of its own, which the browser
    // closes once the file is saved (the click that made the frame still
    // lets the page open one).
    window.addEventListener("message", function (e) {
        var frame = document.getElementById("trace-log-frame");
        if (!frame || e.source !== frame.contentWindow || e.origin !== location.origin ||
            e.data !== "ordalis-log-window")
            return;
        frame.remove();
        window.open("log", "_blank");
    });
    function downloadLog() {
        var old = document.getElementById("trace-log-frame");
        if (old) old.remove();
        var frame = document.createElement("iframe");
        frame.id = "trace-log-frame";
        frame.className = "log-frame hidden";
        frame.onload = function () { frame.classList.remove("hidden"); };
        frame.src = "log";
        document.getElementById("pane-trace").appendChild(frame);
    }

    function tracePane(pane) {
        var mask = lib.node("div", "mask", null, pane);
        mask.id = "trace-mask";
        var switches = lib.node("div", null, null, pane);
        var buttons = lib.node("div", "row", null, pane);
        var clear = lib.node("button", "secondary", text("clear"), buttons);
        clear.id = "trace-clear";
        clear.onclick = function () { send({ mt: "ClearLog" }); };
        var download = lib.node("button", null, text("download"), buttons);
        download.id = "trace-download";
        download.onclick = downloadLog;
        mailButton = lib.node("button", "secondary hidden", text("mail"), buttons);
        mailButton.id = "trace-mail";
        mailButton.onclick = function () {
            send({ mt: "EMailLog" });
            // The page does not hear whether a mail program took the logs:
            // it says what to do when none did.
            var note = document.getElementById("trace-mail-note");
            if (!note) {
                note = lib.node("div", "note", text("mailAsked"), pane);
                note.id = "trace-mail-note";
            }
        };
        var login = lib.node("p", "note", text("logLogin"), pane);
        login.id = "trace-login";
        controls.logFlags = function () {
            var m = currentMask();
            var shown = m.replace(/^0+/, "");
            mask.textContent = shown ? text("traceMask") + shown : "";
            traceSwitches.forEach(function (s) { s.sw.set(maskHas(m, s.flag), item("logFlags").force === true); });
        };
        controls.flagNames = function () {
            if (traceSwitches.length || !flagNames) return;
            flagNames.forEach(function (f) {
                var sw = new velmora.ui1.Switch(switches, f.name, "trace-" + f.name.replace(/ /g, "-"), function () {
                    setItem("logFlags", xorMask(currentMask(), f.flag));
                });
                traceSwitches.push({ sw: sw, flag: f.flag });
            });
            controls.logFlags();
        };
    }

    function buildTabs() {
        var tabs = document.getElementById("tabs");
        var panes = document.getElementById("panes");
        var p = platform();
        var list = [];
        if (p === "deskphone") list = (velmora.deskphone && velmora.deskphone.tabs) || [];
        else if (p === "ios") list = ["settings", "trace"];
        else if (p === "android") list = ["settings", "trace"];
        // Global hotkeys need the display server's help, which a program
        // serving pages from a Linux desktop's background does not have:
        // Linux gets no hotkeys tab.
        else if (p === "linux") list = ["settings", "externalapps", "trace"];
        else list = ["settings", "hotkeys", "externalapps", "trace"];
        var made = {};
        list.forEach(function (name, i) {
            var tab = lib.node("div", "tab" + (i ? "" : " active"), text(name), tabs);
            tab.id = "tab-" + name;
            var pane = lib.node("div", "pane" + (i ? "" : " active"), null, panes);
            pane.id = "pane-" + name;
            tab.onclick = function () {
                Array.prototype.forEach.call(tabs.children, function (t) { t.classList.remove("active"); });
                Array.prototype.forEach.call(panes.children, function (t) { t.classList.remove("active"); });
                tab.classList.add("active");
                pane.classList.add("active");
            };
            made[name] = pane;
        });
        if (made.settings) {
            var s = made.settings;
            if (p === "ios") {
                addSwitch(s, "ringInHeadset");
                addSwitch(s, "noVpnAddresses");
                addSwitch(s, "hideFromNativeCallList");
            } else if (p === "android") {
                addSwitch(s, "noVpnAddresses");
                addSwitch(s, "avoidNativeCallScreen");
                addSwitch(s, "hideFromNativeCallList");
            } else {
                addSwitch(s, "autostart");
                // Going offline after a time without use needs the desktop
                // session's idle time, which this program does not follow on
                // Linux: no choice that would do nothing.
                if (p !== "linux")
                    addSelect(s, "offline", [[0, text("never")], [60000, text("min1")], [300000, text("min5")],
                                             [600000, text("min10")], [900000, text("min15")]]);
                addSwitch(s, "showDesktopNotifications");
                addSwitch(s, "noVpnAddresses");
                if (p === "mac") addSwitch(s, "activeAfterClose");
                if (p === "windows") addSelect(s, "docking", [[0, "normal"], [1, "left"], [2, "right"]]);
            }
        }
        if (made.hotkeys) {
            ["hotkeyDial", "hotkeyAccept", "hotkeyReject"].forEach(function (n) { addHotkey(made.hotkeys, n, false); });
            ["hotkeyAppLink0", "hotkeyAppLink1", "hotkeyAppLink2"].forEach(function (n) { addHotkey(made.hotkeys, n, true); });
        }
        if (made.externalapps) externalApps(made.externalapps);
        if (made.trace) tracePane(made.trace);
    }

    function apply() {
        Object.keys(controls).forEach(function (name) {
            if (name === "externalApps" || name === "flagNames") controls[name]();
            else controls[name](item(name));
        });
    }

    // Without a connection to the client nothing the page shows is the
    // client's and nothing it changes is saved: its controls stay disabled
    // until the client's settings arrive, and once the connection is seen
    // to fail (no service password in this browser: the start address was
    // never opened here) the page says how to connect.
    function setConnected(on) {
        var controlsNow = document.querySelectorAll("#panes input, #panes select, #panes button, #panes textarea");
        Array.prototype.forEach.call(controlsNow, function (c) { c.disabled = !on; });
        var notice = document.getElementById("not-connected");
        if (on && notice) notice.remove();
    }

    function showNotConnected() {
        setConnected(false);
        if (document.getElementById("not-connected")) return;
        // This tab's own address is not named: in a tab of an earlier run,
        // or at localhost, it is the one that stays unconnected.
        var notice = lib.node("div", "error", text("notConnected"), null);
        notice.id = "not-connected";
        document.body.insertBefore(notice, document.body.firstChild);
    }

    // The client keeps a change it could not write yet (a full disk) and
    // writes it once there is room; until its answer without "unsaved"
    // comes, the person is told the change would not survive a restart.
    function showUnsaved(on) {
        var note = document.getElementById("unsaved");
        if (!on) {
            if (note) note.remove();
            return;
        }
        if (note) return;
        note = lib.node("div", "note", text("unsaved"), null);
        note.id = "unsaved";
        document.body.insertBefore(note, document.body.firstChild);
    }

    // Set while the page is being left: a connection it closed itself
    // then is no news to show.
    var leaving = false;

    function connect() {
        var password = lib.servicePwd();
        if (!password) showNotConnected();
        var url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/client/websocket";
        conn = new velmora.appwebsocket.Connection(url, "client", password, {
            onclosed: function () {
                conn = null;
                if (!leaving) showNotConnected();
            },
            onmessage: function (msg) {
                if (msg.mt === "LogFlagNames") {
                    if (!flagNames) flagNames = msg.names || [];
                    if (controls.flagNames) controls.flagNames();
                } else if (msg.mt === "EMailLogAvailable") {
                    if (mailButton) mailButton.classList.remove("hidden");
                } else if (msg.mt === "ClientConfig") {
                    config = msg;
                    setConnected(true);
                    showUnsaved(msg.unsaved === true);
                    apply();
                }
            }
        });
    }

    // Back or Forward shows the page as the browser kept it, without asking
    // the client: out of its back/forward cache, or out of its own cache
    // even though the page said to ask again each time. The program may
    // have started again meanwhile: its pages live in a folder of each
    // run's own, and an address of an earlier run's folder is led on into
    // this run's. A page whose address now leads on is an earlier run's
    // and is loaded afresh, this run's in its place.
    function shownFromHistory() {
        if (!window.fetch) return;
        fetch(location.href, { method: "HEAD", cache: "no-store", redirect: "manual", credentials: "omit" })
            .then(function (answer) {
                if (answer.type === "opaqueredirect") location.reload();
            }, function () { });
    }

    function start() {
        buildTabs();
        setConnected(false);
        connect();
        var nav = window.performance && performance.getEntriesByType &&
                  performance.getEntriesByType("navigation")[0];
        if (nav && nav.type === "back_forward") shownFromHistory();
    }

    window.addEventListener("load", start);
    // A page kept in the back/forward cache keeps no connection: closed
    // here, the browser does not end it as the page goes (an error in the
    // console), and the page connects again when it is shown once more.
    window.addEventListener("pagehide", function () {
        leaving = true;
        if (conn) conn.close();
    });
    window.addEventListener("pageshow", function (e) {
        leaving = false;
        if (!e.persisted) return;
        setConnected(false);
        connect();
        shownFromHistory();
    });
})();
