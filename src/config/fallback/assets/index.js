// A stand-in page for builds without the front-end: it names the window and
// this computer, and keeps the computer's name fresh from snapshots.
const root = document.getElementById('root');
const bridge = window.__CORVANE__;
const label = bridge ? bridge.label : new URLSearchParams(location.search).get('window') || 'main';
document.documentElement.dataset.window = label;
const title = document.createElement('h1');
title.textContent = 'Corvane';
const line = document.createElement('p');
line.className = 'device';
root.append(title, line);
const show = (snapshot) => {
  line.textContent = snapshot && snapshot.device ? snapshot.device.name : '';
};
if (bridge && label === 'main') {
  bridge.invoke('get_snapshot', {}).then(show, (error) => (line.textContent = String(error)));
  bridge.listen('corvane://snapshot', show);
}
