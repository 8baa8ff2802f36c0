import { render } from 'preact';
import { Api } from './client/api';
import { windowBridge, errorText } from './client/bridge';
import { App } from './app/App';
import { AppState } from './app/state';
import { isDark } from './app/theme';
import type { AboutInfo } from './views/settings/SettingsView';
import { closeMenusOnChoice } from './shared/dialogs/menus';
import './style.css';

const api = new Api(windowBridge());
const state = new AppState(api);
state.listen();
closeMenusOnChoice(document);
// The web view's own menu (Back, Forward, Reload) means nothing here; fields keep theirs for copy and paste.
document.addEventListener('contextmenu', (e) => {
  const t = e.target as HTMLElement | null;
  if (!t?.closest('input, textarea, [contenteditable="true"]')) e.preventDefault();
});
const root = document.getElementById('app')!;
let about: AboutInfo | null = null;
const draw = () => render(<App state={state} about={about} />, root);
draw();

// The window is shown once the first frames are painted (or after 100 ms at the latest),
// in the scheme chosen in Settings when it has been read by then.
const themeRead = state.restoreTheme();
let revealed = false;
const reveal = () => {
  if (revealed) return;
  revealed = true;
  api.reveal(isDark(state.theme) ? 'dark' : 'light').catch(() => {});
};
void themeRead.then(() => requestAnimationFrame(() => requestAnimationFrame(reveal)));
setTimeout(reveal, 100);

void state.reloadTree();
void state.restoreEditors();
void state.restoreZoom();
void state.restoreLayout();
void state.restoreColumnWidths();
void state.reloadTags();
void state.approvals.fill();
Promise.all([api.version(), api.info(), api.installLocation()]).then(
  ([version, info, location]) => {
    about = { version, description: info.description, author: info.author, exePath: location.exePath };
    document.title = `Quorvelin ${version}`;
    draw();
  },
  (e) => state.notify(errorText(e), true),
);
