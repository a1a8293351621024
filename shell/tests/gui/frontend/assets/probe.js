// Runs only when module scripts from the app's origin are allowed by the page's policy.
window.moduleRan = true;
