// The status header: follows the client's status values.
(function () {
    var alarms = {};
    function show(msg) {
        var alarm = document.getElementById("alarm");
        ["sshd", "remotebrowserdebug"].forEach(function (k) {
            if (msg[k] !== undefined) alarms[k] = String(msg[k]) === "true";
        });
        alarm.style.display = alarms.sshd || alarms.remotebrowserdebug ? "inline" : "none";
        var update = document.getElementById("update");
        var progress = document.getElementById("progress");
        if (msg.firmwareupdate !== undefined) update.style.display = "block";
        if (msg.firmwareupdateprogress !== undefined) progress.textContent = msg.firmwareupdateprogress;
        if (msg.firmwareupdateprogressi !== undefined) {
            progress.textContent = msg.firmwareupdateprogressi + "%";
            progress.style.width = Math.max(0, Math.min(100, parseInt(msg.firmwareupdateprogressi, 10) || 0)) + "%";
        }
        if (msg.firmwareupdatecomplete !== undefined) update.style.display = "none";
        if (msg.handsfreeVolume !== undefined) document.getElementById("volume").textContent = msg.handsfreeVolume;
    }
    function start() {
        var url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/client/websocket";
        var conn = new velmora.appwebsocket.Connection(url, "@launcher-status", velmora.lib1.servicePwd(), {
            onconnected: function () {
                conn.send({ mt: "MonitorStatusChanges", value: "1" });
                conn.send({ mt: "io", op: "StartMonitoring" });
            },
            onmessage: function (msg) {
                if (msg.mt === "ClientStatus") show(msg);
                else if (msg.mt === "ClientConfig" && msg.handsfreeVolume) show({ handsfreeVolume: msg.handsfreeVolume.value });
            }
        });
    }
    window.addEventListener("load", start);
})();
