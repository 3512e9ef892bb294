// Texts of the certificate guide, English and German.
var fixcertTexts = {
    en: {
        title: "Trust the local certificate",
        intro: "The app talks to its own local server over an encrypted connection. Install and trust its certificate once:",
        steps: ["Allow the profile download the system offers.",
                "Open Settings, General, Profiles, and install the profile \"velmora self-signed certificate\".",
                "Open Settings, General, About, Certificate Trust Settings.",
                "Turn on full trust for \"localhost\".",
                "Return to the app."],
        back: "Back to the app"
    },
    de: {
        title: "Dem lokalen Zertifikat vertrauen",
        intro: "Die App spricht verschlüsselt mit ihrem eigenen lokalen Server. Installieren Sie dessen Zertifikat einmal und vertrauen Sie ihm:",
        steps: ["Erlauben Sie den Download des Profils, den das System anbietet.",
                "Öffnen Sie Einstellungen, Allgemein, Profile und installieren Sie das Profil \"velmora self-signed certificate\".",
                "Öffnen Sie Einstellungen, Allgemein, Info, Zertifikatsvertrauenseinstellungen.",
                "Schalten Sie volles Vertrauen für \"localhost\" ein.",
                "Kehren Sie zur App zurück."],
        back: "Zurück zur App"
    }
};
