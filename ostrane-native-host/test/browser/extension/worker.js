// Talks to the native hosts named in settings.json (written by the test driver beside this file)
// and posts everything it saw, unjudged, to the driver's collector; the driver does the checking.

function send(name, message) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(name, message, (reply) => {
      const error = chrome.runtime.lastError?.message;
      resolve(error === undefined ? { reply } : { error });
    });
  });
}

// Everything a long-lived port delivers, and why it closed.
function connect(name, message) {
  return new Promise((resolve) => {
    const port = chrome.runtime.connectNative(name);
    const messages = [];
    port.onMessage.addListener((m) => messages.push(m));
    port.onDisconnect.addListener(() => {
      resolve({ messages, disconnect: chrome.runtime.lastError?.message ?? null });
    });
    port.postMessage(message);
  });
}

async function main() {
  const settings = await (await fetch(chrome.runtime.getURL('settings.json'))).json();
  const report = {};
  try {
    for (const [label, { host, message, connectNative }] of Object.entries(settings.asks)) {
      report[label] = connectNative ? await connect(host, message) : await send(host, message);
    }
  } catch (e) {
    report.exception = String(e?.stack ?? e);
  }
  await fetch(`http://127.0.0.1:${settings.collector}/report`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(report),
  });
}

main();
