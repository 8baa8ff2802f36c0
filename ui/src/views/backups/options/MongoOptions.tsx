// The MongoDB part of the dialogs: gzip, oplog, read preference, a query, the
// parallelism, one collection; and for a restore the drop and validation
// switches (the target database, its namespaces mapped across, is the picker's).
import { Field } from '../../../shared/dialogs/Dialog';

export type MongoBackupChoices = {
  gzip: boolean; oplog: boolean; readPreference: string; query: string; parallel: string; collection: string;
};
export type MongoRestoreChoices = { drop: boolean; bypassValidation: boolean };

export const defaultMongoBackup = (): MongoBackupChoices => ({ gzip: false, oplog: false, readPreference: '', query: '', parallel: '', collection: '' });
export const defaultMongoRestore = (): MongoRestoreChoices => ({ drop: false, bypassValidation: false });

/// The request fields of a MongoDB backup besides its path.
export function mongoBackupFields(format: string, c: MongoBackupChoices) {
  const mongodb: Record<string, unknown> = { format: format === 'directory' ? 'directory' : 'archive' };
  if (c.oplog) mongodb.includeOplog = true;
  if (c.readPreference) mongodb.readPreference = c.readPreference;
  if (c.query.trim()) {
    try { JSON.parse(c.query); } catch { throw new Error('The query must be a JSON document, such as {"status": "active"}.'); }
    mongodb.queryFilter = c.query.trim();
  }
  if (c.parallel.trim()) {
    const n = Number(c.parallel.trim());
    if (!Number.isInteger(n) || n < 1 || n > 255) throw new Error('Parallel collections must be a whole number from 1 to 255.');
    mongodb.parallelCollections = n;
  }
  const out: Record<string, unknown> = { mongodb };
  if (c.gzip) out.compression = 'gzip';
  if (c.collection.trim()) { out.scope = 'selected_collections'; out.selectedItems = [c.collection.trim()]; }
  return out;
}

export function mongoRestoreFields(c: MongoRestoreChoices) {
  return { mongodb: { dropCollections: c.drop, bypassValidation: c.bypassValidation } };
}

export function MongoBackupFields(props: { value: MongoBackupChoices; disabled: boolean; onChange: (v: MongoBackupChoices) => void }) {
  const { value: v, onChange } = props;
  const text = (key: keyof MongoBackupChoices) => (e: Event) => onChange({ ...v, [key]: (e.target as HTMLInputElement).value });
  const flag = (key: 'gzip' | 'oplog') => (e: Event) => onChange({ ...v, [key]: (e.target as HTMLInputElement).checked });
  return (
    <fieldset class="backup-options" disabled={props.disabled}>
      <legend>MongoDB</legend>
      <label class="check"><input type="checkbox" name="mongoGzip" checked={v.gzip} onChange={flag('gzip')} /> Compress with gzip</label>
      <label class="check"><input type="checkbox" name="mongoOplog" checked={v.oplog} onChange={flag('oplog')} /> Include the oplog (replica sets)</label>
      <Field label="Read preference">
        <select name="mongoReadPreference" value={v.readPreference} onChange={text('readPreference')}>
          <option value="">Default</option>
          {['primary', 'primaryPreferred', 'secondary', 'secondaryPreferred', 'nearest'].map((p) => <option key={p} value={p}>{p}</option>)}
        </select>
      </Field>
      <Field label="Collection"><input name="mongoCollection" value={v.collection} placeholder="Every collection" onInput={text('collection')} /></Field>
      <Field label="Query"><input name="mongoQuery" value={v.query} placeholder='{"status": "active"}' onInput={text('query')} /></Field>
      <Field label="Parallel collections"><input name="mongoParallel" inputMode="numeric" value={v.parallel} onInput={text('parallel')} /></Field>
    </fieldset>
  );
}

export function MongoRestoreFields(props: { value: MongoRestoreChoices; disabled: boolean; onChange: (v: MongoRestoreChoices) => void }) {
  const { value: v, onChange } = props;
  return (
    <fieldset class="backup-options" disabled={props.disabled}>
      <legend>MongoDB</legend>
      <label class="check"><input type="checkbox" name="mongoDrop" checked={v.drop} onChange={(e) => onChange({ ...v, drop: (e.target as HTMLInputElement).checked })} /> Drop each collection before restoring it</label>
      <label class="check"><input type="checkbox" name="mongoBypass" checked={v.bypassValidation} onChange={(e) => onChange({ ...v, bypassValidation: (e.target as HTMLInputElement).checked })} /> Bypass document validation</label>
    </fieldset>
  );
}
