// The settings page: every stored setting, the application's version and the update
// check, the AI providers and the local MCP server.
import { useEffect, useState } from 'preact/hooks';
import type { SettingsMap } from '../../client/api';
import { errorText } from '../../client/bridge';
import { ZOOM_STEPS, type AppState } from '../../app/state';
import type { ThemeChoice } from '../../app/theme';
import { ProviderSettings } from '../assistant/ProviderSettings';
import { McpSettingsPanel } from '../mcp/McpSettingsPanel';
import { FeedbackSection, UpdateCheck } from '../maker/MakerViews';

export interface AboutInfo {
  version: string;
  description: string;
  author: string;
  exePath: string;
}

export function SettingsView(props: { state: AppState; about: AboutInfo | null }) {
  const { state, about } = props;
  const [settings, setSettings] = useState<SettingsMap | null>(null);
  const [edits, setEdits] = useState<SettingsMap>({});
  const [error, setError] = useState('');
  const load = () => state.api.settings().then((s) => { setSettings(s); setEdits({}); }, (e) => setError(errorText(e)));
  useEffect(() => { void load(); }, []);

  const save = async (key: string, value: string = edits[key]) => {
    try {
      await state.api.setSetting(key, value);
      state.notify(`Saved ${key}`);
      await load();
    } catch (e) {
      setError(`${key}: ${errorText(e)}`);
    }
  };
  const reset = async () => {
    if (!confirm('Reset every setting to its default?')) return;
    try { setSettings(await state.api.resetSettings()); setEdits({}); } catch (e) { setError(errorText(e)); }
  };

  return (
    <section class="doc settings" aria-label="Settings">
      <div class="toolbar"><h2>Settings</h2><span class="spacer" /><button onClick={() => state.closeSettings()}>Close</button></div>
      <div class="settings-body">
        <section aria-labelledby="look-h">
          <h3 id="look-h">Appearance</h3>
          <div class="form-grid appearance">
            <label class="field"><span class="field-label">Zoom</span>
              <select name="zoom" value={String(state.zoom)} onChange={(e) => state.setZoomTo(Number((e.target as HTMLSelectElement).value))}>
                {!ZOOM_STEPS.includes(state.zoom) && <option value={String(state.zoom)}>{Math.round(state.zoom * 100)} %</option>}
                {ZOOM_STEPS.map((z) => <option value={String(z)}>{Math.round(z * 100)} %</option>)}
              </select>
              <span class="hint">Ctrl+plus, Ctrl+minus and Ctrl+0 change it too.</span>
            </label>
            <label class="field"><span class="field-label">Theme</span>
              <select name="theme" value={state.theme} onChange={(e) => state.setTheme((e.target as HTMLSelectElement).value as ThemeChoice)}>
                <option value="system">As the system</option>
                <option value="light">Light</option>
                <option value="dark">Dark</option>
              </select>
            </label>
          </div>
        </section>
        <section aria-labelledby="about-h">
          <h3 id="about-h">About</h3>
          {about ? (
            <dl class="about">
              <dt>Version</dt><dd>{about.version}</dd>
              <dt>Description</dt><dd>{about.description}</dd>
              <dt>Maker</dt><dd>{about.author}</dd>
              <dt>Executable</dt><dd class="mono">{about.exePath}</dd>
            </dl>
          ) : <p class="muted">Loading…</p>}
          <UpdateCheck state={state} version={about?.version ?? null} />
        </section>
        <section aria-labelledby="feedback-h">
          <h3 id="feedback-h">Feedback</h3>
          <FeedbackSection state={state} version={about?.version ?? null} />
        </section>
        <section aria-labelledby="ai-h">
          <h3 id="ai-h">AI providers</h3>
          <ProviderSettings state={state} />
        </section>
        <section aria-labelledby="mcp-h">
          <h3 id="mcp-h">MCP server</h3>
          <McpSettingsPanel state={state} />
        </section>
        <section aria-labelledby="prefs-h">
          <h3 id="prefs-h">Preferences</h3>
          {error && <p class="error" role="alert">{error}</p>}
          {settings && (
            <table class="plain settings-table">
              <tbody>
                {/* page.* keys are the page's own memory (open tabs), not settings to edit. */}
                {Object.keys(settings).filter((key) => !key.startsWith('page.')).sort().map((key) => (
                  <tr key={key}>
                    <th scope="row"><label for={'set-' + key}>{key}</label></th>
                    <td><input id={'set-' + key} value={edits[key] ?? settings[key]} onInput={(e) => setEdits({ ...edits, [key]: (e.target as HTMLInputElement).value })}
                      onKeyDown={(e) => { if (e.key === 'Enter') void save(key, (e.target as HTMLInputElement).value); }} /></td>
                    <td><button disabled={edits[key] === undefined || edits[key] === settings[key]} onClick={() => save(key)}>Save</button></td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          <button class="danger" onClick={reset}>Reset all settings</button>
        </section>
      </div>
    </section>
  );
}
