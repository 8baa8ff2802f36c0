// The MySQL and MariaDB switches of the backup dialog.
import type { MysqlBackupChoices } from './engineOptions';
import { Check } from './PostgresOptions';

export function MysqlBackupOptions(props: { value: MysqlBackupChoices; disabled: boolean; onChange: (v: MysqlBackupChoices) => void }) {
  const { value, disabled } = props;
  const set = (patch: Partial<MysqlBackupChoices>) => props.onChange({ ...value, ...patch });
  return (
    <fieldset class="backup-options" disabled={disabled}>
      <legend>MySQL / MariaDB</legend>
      <Check name="myTransaction" label="Consistent snapshot (one transaction)" checked={value.singleTransaction} disabled={disabled} set={(singleTransaction) => set({ singleTransaction })} />
      <Check name="myRoutines" label="Stored routines" checked={value.includeRoutines} disabled={disabled} set={(includeRoutines) => set({ includeRoutines })} />
      <Check name="myTriggers" label="Triggers" checked={value.includeTriggers} disabled={disabled} set={(includeTriggers) => set({ includeTriggers })} />
      <Check name="myEvents" label="Scheduled events" checked={value.includeEvents} disabled={disabled} set={(includeEvents) => set({ includeEvents })} />
      <Check name="myDropDatabase" label="DROP DATABASE before creating it" checked={value.addDropDatabase} disabled={disabled} set={(addDropDatabase) => set({ addDropDatabase })} />
    </fieldset>
  );
}
