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
        offerProfile(lib.servicePwd());
    }
    // The profile needs the login of the rest of the client's resources: it
    // is fetched with it and handed to the frame as the file it is.
    function offerProfile(password) {
        var xhr = new XMLHttpRequest();
        xhr.open("GET", "cert.mobileconfig", true, "profile", password);
        xhr.responseType = "blob";
        xhr.onload = function () {
            if (xhr.status !== 200) return;
            document.getElementById("profile").src = URL.createObjectURL(xhr.response);
        };
        xhr.send();
    }
    window.addEventListener("load", start);
})();
