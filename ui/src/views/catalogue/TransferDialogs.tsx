// The export and import dialogs of the connection catalogue.
import { useState } from 'preact/hooks';
import { errorText } from '../../client/bridge';
import { Dialog, Field } from '../../shared/dialogs/Dialog';
import type { AppState } from '../../app/state';
import { ImportSummary, openImportFile, saveExportFile, summaryText } from './transfer';

export function ExportDialog(props: { state: AppState; onClose: () => void }) {
  const { state } = props;
  const [password, setPassword] = useState('');
  const [out, setOut] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const exported = async (): Promise<string | null> => {
    if (password.length < 8) {
      setError('Use a password of at least 8 characters');
      return null;
    }
    const text = await state.api.exportConnections(password, { type: 'all' });
    setError('');
    return text;
  };
  const toFile = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    try {
      const text = await exported();
      if (text === null) return;
      const path = await saveExportFile(state.api, text);
      if (!path) return;
      state.notify(`Saved the connections to ${path}`);
      props.onClose();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const asText = async () => {
    try {
      const text = await exported();
      if (text !== null) setOut(text);
    } catch (err) {
      setError(errorText(err));
    }
  };
  const copy = () => state.api.copyText(out).then(() => state.notify('Copied'), (e) => setError(errorText(e)));
  return (
    <Dialog title="Export connections" onClose={props.onClose} wide>
      <form class="form" onSubmit={toFile}>
        <Field label="Password for the file" error={error} hint="Secrets in the file are enciphered with it">
          <input type="password" name="exportPassword" value={password} autocomplete="new-password" onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
        </Field>
        {out && <textarea class="mono" readOnly rows={8} aria-label="Exported file" value={out} />}
        <div class="buttons">
          <button type="button" onClick={asText}>Show as text</button>
          {out && <button type="button" onClick={copy}>Copy</button>}
          <span class="spacer" />
          <button type="button" onClick={props.onClose}>Close</button>
          <button class="primary" type="submit" disabled={busy}>Save to a file…</button>
        </div>
      </form>
    </Dialog>
  );
}

export function ImportDialog(props: { state: AppState; onClose: () => void }) {
  const { state } = props;
  const [text, setText] = useState('');
  const [source, setSource] = useState('');
  const [password, setPassword] = useState('');
  const [strategy, setStrategy] = useState('skip');
  const [error, setError] = useState('');
  const fromFile = async () => {
    try {
      const file = await openImportFile(state.api);
      if (!file) return;
      setText(file.text);
      setSource(file.path);
      setError('');
    } catch (err) {
      setError(errorText(err));
    }
  };
  const fromClipboard = async () => {
    try {
      const pasted = await state.api.pasteText();
      if (pasted === null || !pasted.trim()) return setError('The clipboard holds no text');
      setText(pasted);
      setSource('the clipboard');
      setError('');
    } catch (err) {
      setError(errorText(err));
    }
  };
  const run = async (e: Event) => {
    e.preventDefault();
    if (!text.trim()) return setError('Open an exported file, paste one from the clipboard, or paste its text');
    try {
      const summary = await state.api.importConnections(text, password, strategy) as ImportSummary;
      await state.reloadTree();
      // An import brings the tags its connections carry.
      await state.reloadTags();
      state.notify(summaryText(summary));
      for (const w of summary.warnings ?? []) state.notify(w, true);
      props.onClose();
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <Dialog title="Import connections" onClose={props.onClose} wide>
      <form class="form" onSubmit={run}>
        <div class="import-sources">
          <button type="button" onClick={fromFile}>Open a file…</button>
          <button type="button" onClick={fromClipboard}>Paste from the clipboard</button>
          {source && <span class="muted import-source">From {source}</span>}
        </div>
        <Field label="Exported file contents">
          <textarea class="mono" name="importText" rows={8} value={text} onInput={(e) => { setText((e.target as HTMLTextAreaElement).value); setSource(''); }} />
        </Field>
        <Field label="Password"><input type="password" name="importPassword" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} /></Field>
        <Field label="When a connection already exists">
          <select name="strategy" value={strategy} onChange={(e) => setStrategy((e.target as HTMLSelectElement).value)}>
            <option value="skip">Skip it</option><option value="overwrite">Overwrite it</option><option value="keep_both">Keep both</option>
          </select>
        </Field>
        {error && <p class="error" role="alert">{error}</p>}
        <div class="buttons"><span class="spacer" /><button type="button" onClick={props.onClose}>Cancel</button><button class="primary" type="submit">Import</button></div>
      </form>
    </Dialog>
  );
}
