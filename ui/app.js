// The minimal built-in page: proves the bridge by asking the core about itself,
// revealing the window once drawn, and answering the menu's preferences item.
(() => {
  const qv = window.__QV__;
  const $ = (id) => document.getElementById(id);
  const theme = window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';

  let revealed = false;
  const reveal = () => {
    if (revealed) return;
    revealed = true;
    qv.invoke('window_reveal', { theme }).catch(() => {});
  };
  // After the first two frames, or 100 ms, whichever comes first.
  requestAnimationFrame(() => requestAnimationFrame(reveal));
  setTimeout(reveal, 100);

  let settingsCount = 0;
  qv.listen('menu:open-settings', () => {
    settingsCount += 1;
    $('settings').textContent = 'Preferences requested: ' + settingsCount;
  });

  const fail = (error) => {
    $('status').className = 'error';
    $('status').textContent = typeof error === 'string' ? error : (error && error.message) || String(error);
  };

  Promise.all([qv.invoke('app_get_version'), qv.invoke('app_get_info'), qv.invoke('app_get_install_location')])
    .then(([version, info, location]) => {
      $('version').textContent = version;
      $('description').textContent = info.description;
      $('author').textContent = info.author;
      $('exe').textContent = location.exePath;
      $('status').textContent = 'Core connected';
    })
    .catch(fail);
})();
