// The PostgreSQL switches of the backup and restore dialogs.
import type { PgBackupChoices, PgRestoreChoices } from './engineOptions';
import { jobsOf, singleTransactionOffered } from './engineOptions';

function Check(props: { name: string; label: string; checked: boolean; disabled: boolean; set: (v: boolean) => void }) {
  return (
    <label class="check">
      <input type="checkbox" name={props.name} checked={props.checked} disabled={props.disabled}
        onChange={(e) => props.set((e.target as HTMLInputElement).checked)} /> {props.label}
    </label>
  );
}

export function PostgresBackupOptions(props: { format: string; value: PgBackupChoices; disabled: boolean; onChange: (v: PgBackupChoices) => void }) {
  const { value, disabled } = props;
  const set = (patch: Partial<PgBackupChoices>) => props.onChange({ ...value, ...patch });
  return (
    <fieldset class="backup-options" disabled={disabled}>
      <legend>PostgreSQL</legend>
      <Check name="pgNoOwner" label="Leave out owners" checked={value.noOwner} disabled={disabled} set={(noOwner) => set({ noOwner })} />
      <Check name="pgNoPrivileges" label="Leave out privileges" checked={value.noPrivileges} disabled={disabled} set={(noPrivileges) => set({ noPrivileges })} />
      <Check name="pgUseInserts" label="Rows as INSERT statements" checked={value.useInserts} disabled={disabled} set={(useInserts) => set({ useInserts })} />
      {props.format === 'directory' && (
        <label class="field">
          <span class="field-label">Parallel jobs</span>
          <input name="pgJobs" inputMode="numeric" value={value.parallelJobs ?? ''} placeholder="1"
            onInput={(e) => set({ parallelJobs: jobsOf((e.target as HTMLInputElement).value) })} />
        </label>
      )}
    </fieldset>
  );
}

export function PostgresRestoreOptions(props: { value: PgRestoreChoices; disabled: boolean; onChange: (v: PgRestoreChoices) => void }) {
  const { value, disabled } = props;
  const set = (patch: Partial<PgRestoreChoices>) => props.onChange({ ...value, ...patch });
  return (
    <fieldset class="backup-options" disabled={disabled}>
      <legend>PostgreSQL</legend>
      <Check name="pgDropExisting" label="Drop objects before recreating them" checked={value.dropExisting} disabled={disabled} set={(dropExisting) => set({ dropExisting })} />
      <Check name="pgCreateDatabase" label="Create the archive's database" checked={value.createDatabase} disabled={disabled} set={(createDatabase) => set({ createDatabase })} />
      <Check name="pgSingleTransaction" label="All in one transaction" checked={value.singleTransaction && singleTransactionOffered(value)}
        disabled={disabled || !singleTransactionOffered(value)} set={(singleTransaction) => set({ singleTransaction })} />
      {!singleTransactionOffered(value) && <p class="hint">pg_restore cannot create the database or run parallel jobs inside one transaction.</p>}
      <Check name="pgRestoreNoOwner" label="Leave out owners" checked={value.noOwner} disabled={disabled} set={(noOwner) => set({ noOwner })} />
      <Check name="pgRestoreNoPrivileges" label="Leave out privileges" checked={value.noPrivileges} disabled={disabled} set={(noPrivileges) => set({ noPrivileges })} />
      <label class="field">
        <span class="field-label">Parallel jobs</span>
        <input name="pgRestoreJobs" inputMode="numeric" value={value.parallelJobs ?? ''} placeholder="1"
          onInput={(e) => set({ parallelJobs: jobsOf((e.target as HTMLInputElement).value) })} />
      </label>
    </fieldset>
  );
}

export { Check };
