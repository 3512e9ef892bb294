// Texts of the provisioning page.
var provisionTexts = {
    title: "Provisioning",
    code: "Provisioning code",
    send: "Send",
    skip: "Skip",
    failed: "The code was not accepted."
};
