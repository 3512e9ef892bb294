// UI library: a switch control (a labelled checkbox).
var velmora = velmora || {};
velmora.ui1 = velmora.ui1 || {};
velmora.ui1.Switch = function (parent, title, id, onchange) {
    var row = document.createElement("label");
    row.className = "switch";
    var box = document.createElement("input");
    box.type = "checkbox";
    if (id) box.id = id;
    var text = document.createElement("span");
    text.textContent = title;
    row.appendChild(box);
    row.appendChild(text);
    parent.appendChild(row);
    box.addEventListener("change", function () { onchange(box.checked); });
    this.set = function (on, disabled) { box.checked = !!on; box.disabled = !!disabled; };
    this.input = box;
};
