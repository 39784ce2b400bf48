// Placeholder front end: the desktop build replaces this bundle; the headless program never serves it.
const root = document.getElementById("root");
root.textContent = "KorvaneOS";
const worker = new Worker(new URL("/assets/highlight.worker-CMR6CMJu.js", import.meta.url));
worker.postMessage({ code: "", language: "plaintext" });
