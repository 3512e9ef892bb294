// UI library: nodes, CSS variables and texts by key.
var velmora = velmora || {};
velmora.ui1 = velmora.ui1 || {};
velmora.ui1.lib = {
    texts: {},
    text: function (key) { return velmora.ui1.lib.texts[key] || key; },
    setVariable: function (name, value) { document.documentElement.style.setProperty(name, value); },
    supportsVariables: function () { return !!(window.CSS && CSS.supports && CSS.supports("--a", "0")); }
};
