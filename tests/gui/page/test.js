// Exercises the bridge from inside the window and reports each outcome to the driver.
const z = window.__ZENTRIX__;
const report = (name, value) => z.invoke('report', { name, value });
const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e, type: typeof e }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const act = (what) => z.invoke('act', what);

async function run() {
  await report('stored-before', localStorage.getItem('kept'));
  await report('echo', await outcome(z.invoke('echo', { a: 1, text: 'x"y' })));
  await report('fail', await outcome(z.invoke('fail', {})));
  await report('unknown', await outcome(z.invoke('no_such_command', {})));
  await report('is_elevated', await outcome(z.invoke('is_elevated', {})));
  await report('invalid', await outcome(z.invoke('tail_log_stop', { streamId: 5 })));
  for (const op of ['plugin:window|close', 'plugin:app|version', 'plugin:app|name', 'plugin:app|identifier',
                    'plugin:app|bundle_type', 'plugin:tray|new', 'plugin:window|inner_size']) {
    await report(op, await outcome(z.invoke(op, {})));
  }
  await report('execute', await outcome(z.invoke('plugin:shell|execute', { program: 'ls' })));
  await report('open-file', await outcome(z.invoke('plugin:shell|open', { path: 'file:///etc/passwd' })));

  // 1000 events, in order, all before the reply of the call that sent them.
  const seen = [];
  const unlisten = z.listen('tick', (e) => seen.push(e.payload.n));
  const answer = await outcome(z.invoke('emit_many', { count: 1000 }));
  const atReply = seen.length;
  await sleep(200);
  const ordered = seen.every((n, i) => n === i);
  unlisten();
  unlisten();
  await z.invoke('emit_many', { count: 5 });
  await sleep(200);
  await report('events', { answer, atReply, total: seen.length, ordered });

  // A message that is not the bridge's gets no answer.
  const raw = window.webkit.messageHandlers.zentrix.postMessage({ hello: 1 });
  const rawOutcome = await Promise.race([outcome(raw), sleep(1000).then(() => 'pending')]);
  await report('raw', { answered: typeof rawOutcome === 'object' && rawOutcome.ok !== undefined });

  // A link with target _blank and window.open, each from a key press: the desktop's
  // handler gets the address, and no second view opens.
  document.getElementById('blank').focus();
  await act({ do: 'key', target: 'page', key: 'Return' });
  await sleep(1500);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'o') window.open('https://example.org/from-open', '_blank');
  });
  await act({ do: 'key', target: 'page', key: 'o' });
  await sleep(1500);

  // confirm() waits for the desktop's dialog; Return takes it, Escape declines it.
  await act({ do: 'key', target: 'dialog', key: 'Return' });
  const yes = confirm('Restore this backup?');
  await act({ do: 'key', target: 'dialog', key: 'Escape' });
  const no = confirm('Restore this backup?');
  await report('confirm', { yes, no });

  // Closing hides the window; shown again, the page is the same page.
  window.kept = 'typed before closing';
  const loads = performance.getEntriesByType('navigation').length;
  await act({ do: 'close' });
  await sleep(500);
  const hidden = !(await z.invoke('visible', {}));
  await act({ do: 'show' });
  await sleep(500);
  await report('reshown', { hidden, visible: await z.invoke('visible', {}), kept: window.kept ?? null,
                            loads: performance.getEntriesByType('navigation').length - loads });

  // Frames and the page itself stay at the program's origin.
  const frame = document.createElement('iframe');
  frame.src = 'http://127.0.0.1:9/';
  document.body.appendChild(frame);
  await sleep(1000);
  location.href = 'file:///etc/passwd';
  await sleep(1000);
  await report('after-file', location.href);
  location.href = 'http://127.0.0.1:9/elsewhere';
  await sleep(1000);
  await report('after-http', location.href);

  localStorage.setItem('kept', 'yes');
  await report('storage', localStorage.getItem('kept'));
  document.getElementById('state').textContent = 'done';
  await report('ready', true);
}
run().catch((e) => report('crash', String(e)));
