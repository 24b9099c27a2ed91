// The test page's own module: it only shows that scripts of the app's origin run.
window.moduleScriptRan = true;
document.getElementById("root").textContent = "shell test page ready";
