// Placeholder highlighting worker: echoes the code back unhighlighted.
self.onmessage = (event) => self.postMessage({ html: String(event.data.code) });
