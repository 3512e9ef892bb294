// The provisioning page: sends a numeric code and goes on with the PBX
// address the answer names.
(function () {
    var lib = velmora.lib1;
    var CONFIG = "appclient-config";
    function goStart() { window.location.href = "start.htm"; }
    function goPbx(config) {
        lib.save(CONFIG, config);
        window.location.href = "start.htm";
    }
    function start() {
        var t = provisionTexts;
        var page = document.getElementById("page");
        var params = lib.params();
        var config = lib.load(CONFIG);
        if (params.action !== "config") {
            if (config.provisioningCode && config.server) { goPbx(config); return; }
            if (config.skipProvisioning) { goStart(); return; }
        }
        lib.node("h1", null, t.title, page);
        var form = lib.node("form", null, null, page);
        var input = lib.node("input", null, null, form);
        input.type = "text";
        input.inputMode = "numeric";
        input.placeholder = t.code;
        var err = lib.node("div", "error", "", form);
        var buttons = lib.node("div", "buttons", null, form);
        var send = lib.node("button", null, t.send, buttons);
        send.type = "submit";
        var skip = lib.node("button", "secondary", t.skip, buttons);
        skip.type = "button";
        skip.onclick = function () { config.skipProvisioning = true; lib.save(CONFIG, config); goStart(); };
        var url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/client/websocket";
        var conn = new velmora.appwebsocket.Connection(url, "@kt514", lib.servicePwd(), {
            onmessage: function (msg) {
                if (msg.success === false) { err.textContent = t.failed; return; }
                if (msg.mt !== "provisioningResponse") return;
                if (msg.gk1) { config.server = msg.gk1; goPbx(config); }
                else { config.skipProvisioning = true; lib.save(CONFIG, config); goStart(); }
            }
        });
        form.onsubmit = function (e) {
            e.preventDefault();
            if (!/^[0-9]+$/.test(input.value)) return;
            config.provisioningCode = input.value;
            lib.save(CONFIG, config);
            conn.send({ mt: "provisioning", code: input.value });
        };
    }
    window.addEventListener("load", start);
})();
