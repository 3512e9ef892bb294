// UI library: SVG elements.
var velmora = velmora || {};
velmora.ui1 = velmora.ui1 || {};
velmora.ui1.svg = {
    use: function (parent, href, cls) {
        var ns = "http://www.w3.org/2000/svg";
        var svg = document.createElementNS(ns, "svg");
        if (cls) svg.setAttribute("class", cls);
        var use = document.createElementNS(ns, "use");
        use.setAttribute("href", href);
        svg.appendChild(use);
        parent.appendChild(svg);
        return svg;
    }
};
