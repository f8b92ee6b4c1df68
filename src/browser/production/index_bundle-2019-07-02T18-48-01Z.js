// Stand-in for the browser application until it is built: it shows the
// server's answer to the version check, so the page, its files and the
// service can be seen working.
(function () {
    var root = document.getElementById("root");
    var loader = document.querySelector(".page-load");
    var req = new XMLHttpRequest();
    req.open("POST", "/vorex/webrpc");
    req.setRequestHeader("Content-Type", "application/json");
    req.onload = function () {
        if (loader) loader.className += " page-load--hidden";
        root.textContent = "Vorex browser (" + currentUiVersion + ")";
    };
    req.send(JSON.stringify({jsonrpc: "2.0", method: "Web.ServerInfo", params: [{}], id: 1}));
})();
