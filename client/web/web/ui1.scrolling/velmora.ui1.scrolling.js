// UI library: a scrolling area that fills the rest of the window.
var velmora = velmora || {};
velmora.ui1 = velmora.ui1 || {};
velmora.ui1.Scrolling = function (parent) {
    var area = document.createElement("div");
    area.style.overflowY = "auto";
    area.style.position = "absolute";
    area.style.left = "0"; area.style.right = "0"; area.style.bottom = "0";
    parent.appendChild(area);
    this.area = area;
    this.top = function (px) { area.style.top = px + "px"; };
};
