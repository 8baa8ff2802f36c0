// The Redis part of the backup and restore dialogs: which numbered database,
// which keys and types, whether expiries travel, and how a restore meets keys
// that already exist.
import { Field } from '../../../shared/dialogs/Dialog';

export type RedisBackupChoices = { databaseNumber: string; keyPattern: string; keyTypes: string[]; includeTtl: boolean };
export type RedisRestoreChoices = {
  targetDatabase: string; restoreTtl: boolean; flushBeforeRestore: boolean; conflictStrategy: 'replace' | 'skip' | 'error';
};

export const REDIS_KEY_TYPES = ['string', 'list', 'set', 'zset', 'hash', 'stream'];
export const defaultRedisBackup = (): RedisBackupChoices => ({ databaseNumber: '0', keyPattern: '', keyTypes: [], includeTtl: true });
export const defaultRedisRestore = (): RedisRestoreChoices => ({ targetDatabase: '0', restoreTtl: true, flushBeforeRestore: false, conflictStrategy: 'replace' });

/// A database number as the core takes it (0-255), or an error text.
export function databaseNumber(text: string): number | string {
  const t = text.trim();
  if (!/^\d{1,3}$/.test(t) || Number(t) > 255) return 'Enter a database number from 0 to 255.';
  return Number(t);
}

/// The "redis" record of a backup request; the method comes from the format.
export function redisBackupOptions(format: string, c: RedisBackupChoices) {
  const n = databaseNumber(c.databaseNumber);
  if (typeof n === 'string') throw new Error(n);
  const options: Record<string, unknown> = { method: format === 'rdb_snapshot' ? 'rdb_snapshot' : 'key_level', databaseNumber: n, includeTtl: c.includeTtl };
  if (c.keyPattern.trim()) options.keyPattern = c.keyPattern.trim();
  if (c.keyTypes.length) options.keyTypes = [...c.keyTypes];
  return options;
}

export function redisRestoreOptions(c: RedisRestoreChoices) {
  const n = databaseNumber(c.targetDatabase);
  if (typeof n === 'string') throw new Error(n);
  return { targetDatabase: n, restoreTtl: c.restoreTtl, flushBeforeRestore: c.flushBeforeRestore, conflictStrategy: c.conflictStrategy };
}

/// What a key-level backup is not, in the core's own words.
export const KEY_LEVEL_NOTE = 'keys are read one by one; writes during the backup may be partly included';

export function RedisBackupFields(props: { format?: string; value: RedisBackupChoices; disabled: boolean; onChange: (v: RedisBackupChoices) => void }) {
  const { value: v, onChange } = props;
  const error = databaseNumber(v.databaseNumber);
  const toggle = (t: string, on: boolean) => onChange({ ...v, keyTypes: on ? [...v.keyTypes, t] : v.keyTypes.filter((x) => x !== t) });
  return (
    <fieldset class="backup-options" disabled={props.disabled}>
      <legend>Redis</legend>
      {props.format === 'key_level' && <p class="hint" data-note="key-level">Not a snapshot: {KEY_LEVEL_NOTE}.</p>}
      <Field label="Database number">
        <input name="redisDatabase" inputMode="numeric" value={v.databaseNumber} onInput={(e) => onChange({ ...v, databaseNumber: (e.target as HTMLInputElement).value })} />
      </Field>
      {typeof error === 'string' && <div class="field-error" role="alert">{error}</div>}
      <Field label="Key pattern">
        <input name="redisKeyPattern" value={v.keyPattern} placeholder="* (every key)" onInput={(e) => onChange({ ...v, keyPattern: (e.target as HTMLInputElement).value })} />
      </Field>
      <div class="check-row" aria-label="Key types">
        {REDIS_KEY_TYPES.map((t) => (
          <label class="check" key={t}><input type="checkbox" name={`redisType-${t}`} checked={v.keyTypes.includes(t)} onChange={(e) => toggle(t, (e.target as HTMLInputElement).checked)} /> {t}</label>
        ))}
      </div>
      <p class="hint">No type ticked backs up keys of every type.</p>
      <label class="check"><input type="checkbox" name="redisIncludeTtl" checked={v.includeTtl} onChange={(e) => onChange({ ...v, includeTtl: (e.target as HTMLInputElement).checked })} /> Keep expiries</label>
    </fieldset>
  );
}

export function RedisRestoreFields(props: { value: RedisRestoreChoices; disabled: boolean; onChange: (v: RedisRestoreChoices) => void }) {
  const { value: v, onChange } = props;
  const error = databaseNumber(v.targetDatabase);
  return (
    <fieldset class="backup-options" disabled={props.disabled}>
      <legend>Redis</legend>
      <Field label="Into database number">
        <input name="redisTargetDatabase" inputMode="numeric" value={v.targetDatabase} onInput={(e) => onChange({ ...v, targetDatabase: (e.target as HTMLInputElement).value })} />
      </Field>
      {typeof error === 'string' && <div class="field-error" role="alert">{error}</div>}
      <Field label="Existing keys">
        <select name="redisConflict" value={v.conflictStrategy} onChange={(e) => onChange({ ...v, conflictStrategy: (e.target as HTMLSelectElement).value as RedisRestoreChoices['conflictStrategy'] })}>
          <option value="replace">Replace them</option>
          <option value="skip">Keep them (counted as failed)</option>
          <option value="error">Stop at the first one</option>
        </select>
      </Field>
      <label class="check"><input type="checkbox" name="redisRestoreTtl" checked={v.restoreTtl} onChange={(e) => onChange({ ...v, restoreTtl: (e.target as HTMLInputElement).checked })} /> Restore expiries</label>
      <label class="check"><input type="checkbox" name="redisFlush" checked={v.flushBeforeRestore} onChange={(e) => onChange({ ...v, flushBeforeRestore: (e.target as HTMLInputElement).checked })} /> Replace the database's keys with the file's</label>
      <p class="hint">{v.flushBeforeRestore
        ? 'The keys go into an empty database of the server first and are swapped in only once all of them went in: a failure leaves this database as it was.'
        : 'A Redis restore is not atomic: keys restored before a failure stay.'}</p>
    </fieldset>
  );
}
