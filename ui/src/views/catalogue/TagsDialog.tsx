// The tag catalogue: rename, recolour, delete and create the tags connections carry.
import { useState } from 'preact/hooks';
import type { Tag } from '../../client/api';
import { errorText } from '../../client/bridge';
import { Dialog } from '../../shared/dialogs/Dialog';
import { allConnections, AppState } from '../../app/state';
import { NEW_TAG_COLOR } from './tags';
import { TagChip } from './TagPicker';

function TagRow(props: { state: AppState; tag: Tag; uses: number }) {
  const { state, tag } = props;
  const [label, setLabel] = useState(tag.label);
  const [color, setColor] = useState(tag.color);
  const changed = label !== tag.label || color !== tag.color;
  const save = async () => {
    try {
      await state.api.updateTag(tag.id, label.trim() || tag.label, color);
      await state.reloadTags();
    } catch (e) {
      state.notify(errorText(e), true);
    }
  };
  const remove = async () => {
    const note = props.uses > 0 ? ` ${props.uses} connection${props.uses === 1 ? '' : 's'} will lose it.` : '';
    if (!confirm(`Delete the tag "${tag.label}"?${note}`)) return;
    try {
      await state.api.deleteTag(tag.id);
      await state.reloadTags();
    } catch (e) {
      state.notify(errorText(e), true);
    }
  };
  return (
    <tr data-tag={tag.label}>
      <td><TagChip label={label || tag.label} color={color} /></td>
      <td><input aria-label={`Label of ${tag.label}`} value={label} onInput={(e) => setLabel((e.target as HTMLInputElement).value)} /></td>
      <td><input type="color" aria-label={`Colour of ${tag.label}`} value={/^#[0-9a-f]{6}$/i.test(color) ? color : NEW_TAG_COLOR} onInput={(e) => setColor((e.target as HTMLInputElement).value)} /></td>
      <td class="muted">{props.uses}</td>
      <td>
        <button disabled={!changed} onClick={save}>Save</button>
        <button class="danger" onClick={remove}>Delete</button>
      </td>
    </tr>
  );
}

export function TagsDialog(props: { state: AppState; onClose: () => void }) {
  const { state } = props;
  const [label, setLabel] = useState('');
  const [color, setColor] = useState(NEW_TAG_COLOR);
  const [error, setError] = useState('');
  const connections = allConnections(state.tree);
  const create = async (e: Event) => {
    e.preventDefault();
    if (!label.trim()) return setError('Give the tag a label');
    try {
      await state.api.createTag(label.trim(), color);
      await state.reloadTags();
      setLabel('');
      setError('');
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <Dialog title="Tags" onClose={props.onClose} wide>
      <table class="plain tags-table">
        <thead><tr><th>Tag</th><th>Label</th><th>Colour</th><th>Connections</th><th /></tr></thead>
        <tbody>
          {state.tags.map((t) => <TagRow key={t.id + t.updatedAt} state={state} tag={t} uses={connections.filter((c) => (c.tags ?? []).includes(t.id)).length} />)}
        </tbody>
      </table>
      <form class="tag-new" onSubmit={create}>
        <input name="tagLabel" placeholder="New tag" aria-label="New tag label" value={label} onInput={(e) => setLabel((e.target as HTMLInputElement).value)} />
        <input type="color" aria-label="New tag colour" value={color} onInput={(e) => setColor((e.target as HTMLInputElement).value)} />
        <button type="submit">Create tag</button>
        {error && <span class="error" role="alert">{error}</span>}
      </form>
      <div class="buttons"><span class="spacer" /><button onClick={props.onClose}>Close</button></div>
    </Dialog>
  );
}
