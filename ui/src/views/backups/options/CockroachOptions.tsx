// The CockroachDB part of the dialogs: the cluster writes the backup into its
// node's external storage (a collection under nodelocal://1/), which a local
// Docker node named qz-cockroach can copy to this machine; a restore reads a
// collection that is still on the node, into the connection's database or a
// named one.
import { Field } from '../../../shared/dialogs/Dialog';

export type CockroachBackupChoices = { collection: string; copyToHost: boolean; containerName: string };
export type CockroachRestoreChoices = { collection: string; database: string };

export const defaultCockroachBackup = (): CockroachBackupChoices => ({ collection: '', copyToHost: false, containerName: 'qz-cockroach' });
export const defaultCockroachRestore = (): CockroachRestoreChoices => ({ collection: '', database: '' });

/// The "cockroachdb" record of a backup: a blank collection is left out (the
/// core names a new one), a blank container name too (the core looks for one).
export function cockroachBackupOptions(c: CockroachBackupChoices) {
  const record: Record<string, unknown> = { copyToHost: c.copyToHost };
  if (c.copyToHost && c.containerName.trim()) record.dockerContainerName = c.containerName.trim();
  if (c.collection.trim()) record.collection = c.collection.trim();
  return record;
}

/// The fields of a restore request: the collection is its input, and the
/// overwrite of an existing database is asked for only after the core refuses.
export function cockroachRestoreFields(c: CockroachRestoreChoices) {
  const collection = c.collection.trim();
  if (!collection) throw new Error('Enter the collection on the node to restore from (nodelocal://1/… or its path).');
  const out: { inputPath: string; database?: string; cockroachdb: { collection: string; overwrite: boolean } } = {
    inputPath: collection, cockroachdb: { collection, overwrite: false },
  };
  if (c.database.trim()) out.database = c.database.trim();
  return out;
}

export function CockroachBackupFields(props: { value: CockroachBackupChoices; disabled: boolean; onChange: (v: CockroachBackupChoices) => void }) {
  const { value: v, onChange } = props;
  return (
    <fieldset class="backup-options" disabled={props.disabled}>
      <legend>CockroachDB</legend>
      <p class="hint">The cluster writes the backup on its node. The path above is where a copy goes when it is pulled from a local container.</p>
      <Field label="Collection">
        <input name="crdbCollection" value={v.collection} placeholder="A new quorvelin-backup-… collection"
          onInput={(e) => onChange({ ...v, collection: (e.target as HTMLInputElement).value })} />
      </Field>
      <label class="check"><input type="checkbox" name="crdbCopyToHost" checked={v.copyToHost} onChange={(e) => onChange({ ...v, copyToHost: (e.target as HTMLInputElement).checked })} /> Copy backup from the container to this host</label>
      {v.copyToHost && (
        <Field label="Container name">
          <input name="crdbContainer" value={v.containerName} placeholder="Found by the published port"
            onInput={(e) => onChange({ ...v, containerName: (e.target as HTMLInputElement).value })} />
        </Field>
      )}
    </fieldset>
  );
}

/// `withTarget` false leaves the target database to the dialog's picker.
export function CockroachRestoreFields(props: { value: CockroachRestoreChoices; disabled: boolean; withTarget?: boolean; onChange: (v: CockroachRestoreChoices) => void }) {
  const { value: v, onChange } = props;
  return (
    <fieldset class="backup-options" disabled={props.disabled}>
      <legend>CockroachDB</legend>
      <Field label="Collection on the node">
        <input name="crdbRestoreCollection" value={v.collection} placeholder="nodelocal://1/backups/…"
          onInput={(e) => onChange({ ...v, collection: (e.target as HTMLInputElement).value })} />
      </Field>
      {props.withTarget !== false && <Field label="Into database">
        <input name="crdbRestoreDatabase" value={v.database} placeholder="The connection's database"
          onInput={(e) => onChange({ ...v, database: (e.target as HTMLInputElement).value })} />
      </Field>}
      <p class="hint">The latest backup in the collection is restored. An existing database is dropped first, after you confirm.</p>
    </fieldset>
  );
}
