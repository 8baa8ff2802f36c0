// Where a file was written: shown selected in the desktop's file manager, or its folder
// opened. The core waits for the file manager's answer, so a failure says why and
// names the place; the button stays off meanwhile.
import { useState } from 'preact/hooks';
import { errorText } from '../client/bridge';
import type { AppState } from '../app/state';

/// The folder that holds `path` ("/" for a file at the root, "." for a bare name).
export function folderOf(path: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, '') : path;
  const slash = trimmed.lastIndexOf('/');
  return slash < 0 ? '.' : slash === 0 ? '/' : trimmed.slice(0, slash);
}

export function ShowInFolder(props: { state: AppState; path: string; folder: boolean }) {
  const { state, path } = props;
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    try {
      await (props.folder ? state.api.openFolder(folderOf(path)) : state.api.revealInFolder(path));
    } catch (e) {
      state.notify(errorText(e), true);
    } finally {
      setBusy(false);
    }
  };
  return (
    <button type="button" class="link show-in-folder" disabled={busy} onClick={() => void run()}>
      {busy ? 'Opening…' : props.folder ? 'Open folder' : 'Show in folder'}
    </button>
  );
}
