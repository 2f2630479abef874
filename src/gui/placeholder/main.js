// Shows the program's version through the bridge: the placeholder's one proof that the
// window and the program talk.
const bridge = window.__ZENTRIX__;
if (bridge) {
  bridge.invoke('plugin:app|version', {}).then(
    (v) => { document.getElementById('version').textContent = 'Version ' + v; },
    () => {});
}
