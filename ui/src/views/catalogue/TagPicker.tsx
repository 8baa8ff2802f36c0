// A connection's tags in its form: chips to remove, a catalogue tag to add, or a new
// tag made on the spot.
import { useState } from 'preact/hooks';
import type { Tag } from '../../client/api';
import { errorText } from '../../client/bridge';
import type { AppState } from '../../app/state';
import { NEW_TAG_COLOR, shownTags, textOn } from './tags';

export function TagChip(props: { label: string; color?: string; note?: string; onRemove?: () => void }) {
  const style = props.color ? { background: props.color, color: textOn(props.color) } : undefined;
  return (
    <span class={'tag' + (props.color ? '' : ' tag-text')} style={style} title={props.note}>
      {props.label}
      {props.onRemove && <button type="button" class="tag-remove" aria-label={`Remove tag ${props.label}`} onClick={props.onRemove}>✕</button>}
    </span>
  );
}

export function TagPicker(props: { state: AppState; values: string[]; onChange: (values: string[]) => void }) {
  const { state, values } = props;
  const [label, setLabel] = useState('');
  const [color, setColor] = useState(NEW_TAG_COLOR);
  const [error, setError] = useState('');
  const shown = shownTags(values, state.tags);
  const free = state.tags.filter((t) => !values.includes(t.id));
  const add = (t: Tag) => props.onChange([...values, t.id]);
  const create = async () => {
    const text = label.trim();
    if (!text) return setError('Give the tag a label');
    const same = state.tags.find((t) => t.label.trim().toLowerCase() === text.toLowerCase());
    try {
      const tag = same ?? await state.api.createTag(text, color);
      if (!same) await state.reloadTags();
      if (!values.includes(tag.id)) add(tag);
      setLabel('');
      setError('');
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <div class="tag-picker" role="group" aria-label="Tags">
      <div class="tag-chips">
        {shown.length === 0 && <span class="muted">No tags</span>}
        {shown.map((s) => s.kind === 'tag'
          ? <TagChip key={s.value} label={s.tag.label} color={s.tag.color} onRemove={() => props.onChange(values.filter((v) => v !== s.value))} />
          : <TagChip key={s.value} label={s.label} note="Saved as a catalogue tag when the connection is saved" onRemove={() => props.onChange(values.filter((v) => v !== s.value))} />)}
      </div>
      <div class="tag-add">
        <select aria-label="Add a tag" value="" onChange={(e) => {
          const t = state.tags.find((x) => x.id === (e.target as HTMLSelectElement).value);
          if (t) add(t);
        }}>
          <option value="">Add a tag…</option>
          {free.map((t) => <option value={t.id}>{t.label}</option>)}
        </select>
        <input name="newTag" placeholder="New tag" aria-label="New tag label" value={label}
          onInput={(e) => setLabel((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => { if (e.key === 'Enter') { e.preventDefault(); void create(); } }} />
        <input type="color" aria-label="New tag colour" value={color} onInput={(e) => setColor((e.target as HTMLInputElement).value)} />
        <button type="button" onClick={create}>Create tag</button>
      </div>
      {error && <span class="error" role="alert">{error}</span>}
    </div>
  );
}
