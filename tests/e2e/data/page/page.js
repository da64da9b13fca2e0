// A page of the end-to-end tests: a title bar that moves the window, the window buttons, and an update
// footer that listens late and asks for the status again.
const bridge = window.orvane;
const status = document.getElementById('status');
const log = (text) => { status.textContent = text; (window.__page = window.__page || []).push(text); };

document.getElementById('title').addEventListener('mousedown', (e) => {
  if (e.button !== 0) return;
  bridge.window.startDragging().then(() => log('drag started'), (err) => log(`drag refused: ${err}`));
});
document.getElementById('min').addEventListener('click', () => bridge.window.minimize());
document.getElementById('max').addEventListener('click', async () => {
  await bridge.window.toggleMaximize();
  log('maximise toggled');
});
document.getElementById('close').addEventListener('click', () => bridge.window.close());
document.getElementById('check').addEventListener('click', async () => {
  await bridge.listen('zelmora-orvane://updater', (e) => {
    document.getElementById('updater').textContent = `${e.payload.status} ${e.payload.version ?? ''}`.trim();
  });
  await bridge.invoke('check_update');
});
document.getElementById('install').addEventListener('click', () => bridge.invoke('install_update'));
document.getElementById('name').addEventListener('input', (e) => {
  document.getElementById('echo').textContent = `Echo: ${e.target.value}`;
});
