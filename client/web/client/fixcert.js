// The certificate guide: offers the certificate profile and shows how to
// trust it.
(function () {
    function start() {
        var lang = (localStorage.getItem("appclient-lang") || navigator.language || "en").substring(0, 2);
        var t = fixcertTexts[lang] || fixcertTexts.en;
        var lib = velmora.lib1;
        var guide = document.getElementById("guide");
        lib.node("h1", null, t.title, guide);
        lib.node("p", null, t.intro, guide);
        var list = lib.node("ol", null, null, guide);
        t.steps.forEach(function (s, i) {
            var li = lib.node("li", null, s, list);
            var img = lib.node("img", null, null, li);
            img.src = "fixcert-01-0" + i + ".png";
            img.alt = "";
        });
        var back = lib.node("a", "back", t.back, guide);
        back.href = "com.velmora.clientiosstart:";
        document.getElementById("profile").src = "cert.mobileconfig";
    }
    window.addEventListener("load", start);
})();
