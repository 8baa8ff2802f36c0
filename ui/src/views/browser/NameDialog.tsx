// The dialog behind a rename, an emptying or a drop in the tree: a new name to type, or
// the object's own name typed out to confirm; the failure stays in the dialog.
import { useState } from 'preact/hooks';
import { errorText } from '../../client/bridge';
import { Dialog, Field } from '../../shared/dialogs/Dialog';

export function NameDialog(props: {
  title: string;
  formClass: string;
  /// `rename`: the new name, starting from `name`; `confirm`: `name` typed out exactly.
  mode: 'rename' | 'confirm';
  name: string;
  warning?: string;
  problem: (text: string) => string | null;
  button: string;
  run: (text: string) => Promise<unknown>;
  onClose: () => void;
}) {
  const [text, setText] = useState(props.mode === 'rename' ? props.name : '');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const problem = props.problem(text);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (problem || busy) return;
    setBusy(true);
    setError(null);
    try {
      await props.run(props.mode === 'rename' ? text.trim() : text);
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  const input = (name: string) => (
    <input name={name} value={text} autoComplete="off" onInput={(e) => setText((e.target as HTMLInputElement).value)} />
  );
  return (
    <Dialog title={props.title} onClose={props.onClose}>
      <form onSubmit={submit} class={props.formClass}>
        {props.mode === 'rename' ? <Field label="New name">{input('newName')}</Field> : (
          <>
            <p>{props.warning} This cannot be undone.</p>
            <Field label={`Type ${props.name} to confirm`}>{input('confirmName')}</Field>
          </>
        )}
        {error && <p class="error" role="alert">{error}</p>}
        <div class="buttons"><span class="spacer" />
          <button type="button" onClick={props.onClose}>Cancel</button>
          <button type="submit" class={props.mode === 'rename' ? 'primary' : 'danger'} disabled={!!problem || busy} title={problem ?? undefined}>{props.button}</button>
        </div>
      </form>
    </Dialog>
  );
}
