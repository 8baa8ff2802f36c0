// Oracle's part of the backup dialog: what to export (everything, the schema
// only, the rows only, or chosen tables), one schema or every schema the user
// can see, and whether sequences come along; and the restore's caveats.
import type { BackupConfig, OracleBackupOptions } from '../../../client/api';

export type OracleScope = 'full_database' | 'schema_only' | 'data_only' | 'selected_tables';
export type OracleChoices = { scope: OracleScope; schema: string; includeSequences: boolean; tables: string };

export const defaultOracleChoices: OracleChoices = { scope: 'full_database', schema: '', includeSequences: true, tables: '' };

/// The chosen tables, one per line or separated by commas ("OWNER.TABLE" or a
/// table of the signed-in user), blanks dropped.
export function oracleTables(text: string): string[] {
  return text.split(/[\n,]/).map((t) => t.trim()).filter((t) => t.length > 0);
}

/// The members of the backup request these choices make. A blank schema is left
/// out: the core then exports every schema the user can read and passes over
/// what it may not read.
export function oracleRequest(c: OracleChoices): Pick<BackupConfig, 'scope' | 'selectedItems'> & { oracle: OracleBackupOptions } {
  const oracle: OracleBackupOptions = { includeSequences: c.includeSequences };
  const schema = c.schema.trim();
  if (schema && c.scope !== 'selected_tables') oracle.schema = schema;
  const out: Pick<BackupConfig, 'scope' | 'selectedItems'> & { oracle: OracleBackupOptions } = { scope: c.scope, oracle };
  if (c.scope === 'selected_tables') out.selectedItems = oracleTables(c.tables);
  return out;
}

/// Why the choices cannot be sent yet, or null.
export function oracleProblem(c: OracleChoices): string | null {
  if (c.scope === 'selected_tables' && oracleTables(c.tables).length === 0) return 'Name at least one table.';
  return null;
}

const SCOPES: Array<[OracleScope, string]> = [
  ['full_database', 'Tables and rows'],
  ['schema_only', 'Tables only (no rows)'],
  ['data_only', 'Rows only'],
  ['selected_tables', 'Chosen tables'],
];

export function OracleOptions(props: { value: OracleChoices; onChange: (c: OracleChoices) => void; disabled?: boolean }) {
  const c = props.value;
  const set = (patch: Partial<OracleChoices>) => props.onChange({ ...c, ...patch });
  const problem = oracleProblem(c);
  return (
    <fieldset class="backup-oracle" disabled={props.disabled}>
      <legend>Oracle</legend>
      {SCOPES.map(([scope, label]) => (
        <label class="check" key={scope}>
          <input type="radio" name="oracleScope" value={scope} checked={c.scope === scope} onChange={() => set({ scope })} /> {label}
        </label>
      ))}
      {c.scope === 'selected_tables' ? (
        <label>Tables (OWNER.TABLE, or a table of the signed-in user; one per line)
          <textarea name="oracleTables" rows={3} value={c.tables} onInput={(e) => set({ tables: (e.target as HTMLTextAreaElement).value })} />
        </label>
      ) : (
        <label>Schema (blank: every schema you can read; its case as stored, usually upper case)
          <input name="oracleSchema" value={c.schema} placeholder="HR" onInput={(e) => set({ schema: (e.target as HTMLInputElement).value })} />
        </label>
      )}
      <label class="check">
        <input type="checkbox" name="oracleSequences" checked={c.includeSequences} disabled={c.scope === 'data_only'}
          onChange={(e) => set({ includeSequences: (e.target as HTMLInputElement).checked })} /> Include sequences
      </label>
      <p class="hint">A logical export: each table is read on its own, so rows written meanwhile may not match across
        tables. LOB, zoned time, interval and object columns cannot be exported with their rows yet.</p>
      {problem && <p class="field-error" role="alert">{problem}</p>}
    </fieldset>
  );
}

export function OracleRestoreNote() {
  return (
    <p class="hint backup-warning" data-engine="oracle">
      The file's statements run in order into the schemas they came from (those users must exist). Oracle commits
      each DDL statement on its own, so a restore that stops part-way leaves what it already created.
    </p>
  );
}
