// Talks to the native hosts named in settings.json (written by the test driver beside this file)
// and posts everything it saw, unjudged, to the driver's collector; the driver does the checking.
// The collector's answer may name the asks of another round (after the driver has changed the
// registrations); an answer without asks ends the run. Used by the Chromium extension and the
// Firefox add-on alike.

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
      // Chromium says why through lastError, Firefox through the port.
      resolve({ messages, disconnect: chrome.runtime.lastError?.message ?? port.error?.message ?? null });
    });
    port.postMessage(message);
  });
}

async function round(asks) {
  const report = {};
  try {
    for (const [label, { host, message, connectNative }] of Object.entries(asks)) {
      report[label] = connectNative ? await connect(host, message) : await send(host, message);
    }
  } catch (e) {
    report.exception = String(e?.stack ?? e);
  }
  return report;
}

async function main() {
  const settings = await (await fetch(chrome.runtime.getURL('settings.json'))).json();
  for (let asks = settings.asks; asks;) {
    const answer = await fetch(`http://127.0.0.1:${settings.collector}/report`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(await round(asks)),
    });
    asks = (await answer.json()).asks;
  }
}

main();
