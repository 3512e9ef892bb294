// Texts of the start and settings pages.
var velmora = velmora || {};
velmora.ui1 = velmora.ui1 || {};
velmora.ui1.lib = velmora.ui1.lib || { texts: {} };
(function (t) {
    t.unsupported = "The version of the web browser control is not supported. Update if possible.";
    t.title = "Connect to your PBX";
    t.server = "PBX address";
    t.connect = "Connect";
    t.unreachable = "The server cannot be reached.";
    t.tooManyCookies = "This browser holds more cookies for %s than a request can carry, set by another " +
                       "program or page, and ordalis could not have the browser drop them. Clear the cookies " +
                       "of %s in the browser (its site settings: cookies and site data), then load this page " +
                       "again.";
    t.codeRefused = "This start address was used already, has expired or is one of an earlier run of ordalis. " +
                    "Open the start page file that ordalis " +
                    "printed (the line \"ordalis: or open file://...\") again: it then holds a new code. " +
                    "Or stop ordalis and start it again.";
    t.noPassword = "This tab is not connected to ordalis: open the start page file printed by ordalis " +
                   "(the line \"ordalis: or open file://...\") in it first.";
    t.mismatch = "The PBX runs a version that does not fit this client.";
    t.continueAnyway = "Continue anyway";
    t.changeServer = "Change server";
    t.settings = "Settings";
    t.notConnected = "Not connected, nothing here is saved. This page connects only in the tab where the " +
                     "start page of the ordalis running now opened: open the start page file printed by ordalis " +
                     "(the line \"ordalis: or open file://...\") in this browser, then, in the tab it opens, " +
                     "replace start.htm and what follows it in the address it shows by config.htm (the " +
                     "folder before it is this run's own).";
    t.unsaved = "Your change is kept but not saved yet (the disk is full?): it is saved as soon as there is " +
                "room; until then it is lost if ordalis stops.";
    t.hotkeys = "Hotkeys";
    t.externalapps = "External apps";
    t.trace = "Trace";
    t.ringInHeadset = "Ring in headset";
    t.noVpnAddresses = "No VPN addresses";
    t.hideFromNativeCallList = "Hide calls from the phone's call list";
    t.avoidNativeCallScreen = "Avoid the phone's call screen";
    t.autostart = "Start with the system";
    t.offline = "Offline after";
    t.showDesktopNotifications = "Desktop notifications";
    t.activeAfterClose = "Stay active after close";
    t.docking = "Window";
    t.excludeInterfaces = "Exclude interfaces";
    t.disableOutlookSearch = "No mail client contacts search";
    t.clear = "Clear";
    t.download = "Download";
    t.logLogin = "Download asks for a user name and password: the user log and the service password, " +
                 "the value of ORDALIS_SERVICE_PASSWORD when ordalis was started with it set, else the one " +
                 "ordalis printed on its terminal at the start (the line \"ordalis: the log bundle: ...\"). " +
                 "This page's own login does not open the log.";
    t.mail = "Mail";
    t.mailAsked = "The logs were handed to this computer's mail program. If no mail opens, there is none here: use Download and attach the file to a mail yourself.";
    t.traceMask = "Trace Mask: 0x";
    t.never = "never"; t.min1 = "after 1 minute"; t.min5 = "after 5 minutes"; t.min10 = "after 10 minutes"; t.min15 = "after 15 minutes";
    t.hotkeyDial = "Dial"; t.hotkeyAccept = "Accept"; t.hotkeyReject = "Reject";
    t.hotkeyAppLink0 = "App link 1"; t.hotkeyAppLink1 = "App link 2"; t.hotkeyAppLink2 = "App link 3";
    t.appLink = "Link"; t.add = "Add"; t.remove = "Remove"; t.name = "Name"; t.path = "Path"; t.param = "Parameter";
    t.autostartApp = "Start automatically";
})(velmora.ui1.lib.texts);
