// Runs before the first render so the page never flashes the other theme.
(function () {
  var stored = null;
  try { stored = window.localStorage.getItem("djt-theme"); } catch (e) {}
  document.documentElement.setAttribute("data-theme", stored === "dark" ? "dark" : "light");
})();
