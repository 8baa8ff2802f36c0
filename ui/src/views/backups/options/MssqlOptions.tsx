// The SQL Server part of the dialogs: native backup encryption, and the local
// Docker container the server may run in (the .bak is then copied out of it or
// into it). The database a restore writes is the target picker's.
import { Field } from '../../../shared/dialogs/Dialog';

/// Which container runs the server: the core finds the one publishing the
/// connection's port by itself; a name is used only with copyToHost.
export type MssqlContainerChoices = { copyToHost: boolean; containerName: string };
export type MssqlBackupChoices = MssqlContainerChoices & {
  encryption: boolean; algorithm: 'aes128' | 'aes192' | 'aes256'; encryptorType: 'cert' | 'key'; encryptorName: string;
};
export type MssqlRestoreChoices = MssqlContainerChoices;

export const defaultMssqlBackup = (): MssqlBackupChoices => ({
  encryption: false, algorithm: 'aes256', encryptorType: 'cert', encryptorName: '', copyToHost: false, containerName: '',
});
export const defaultMssqlRestore = (): MssqlRestoreChoices => ({ copyToHost: false, containerName: '' });

function containerFields(c: MssqlContainerChoices) {
  const name = c.containerName.trim();
  if (c.copyToHost && !name) throw new Error('Enter the name of the Docker container that runs the SQL Server.');
  return c.copyToHost ? { copyToHost: true, dockerContainerName: name } : { copyToHost: false };
}

/// The "mssql" record of a backup; an encrypted backup needs its encryptor's name.
export function mssqlBackupOptions(c: MssqlBackupChoices) {
  const container = containerFields(c);
  if (!c.encryption) return { encryption: false, ...container };
  const name = c.encryptorName.trim();
  if (!name) throw new Error(`Enter the server ${c.encryptorType === 'cert' ? 'certificate' : 'asymmetric key'} that encrypts the backup.`);
  return {
    encryption: true, encryptionAlgorithm: c.algorithm, encryptorType: c.encryptorType,
    ...(c.encryptorType === 'cert' ? { encryptionCertificate: name } : { encryptionKey: name }),
    ...container,
  };
}

export function mssqlRestoreOptions(c: MssqlRestoreChoices) {
  return containerFields(c);
}

function ContainerFields<T extends MssqlContainerChoices>(props: { value: T; onChange: (v: T) => void; action: string }) {
  const { value: v, onChange } = props;
  return (
    <>
      <label class="check"><input type="checkbox" name="mssqlCopyToHost" checked={v.copyToHost}
        onChange={(e) => onChange({ ...v, copyToHost: (e.target as HTMLInputElement).checked })} /> {props.action}</label>
      {v.copyToHost && (
        <Field label="Container">
          <input name="mssqlContainer" value={v.containerName} placeholder="mssql"
            onInput={(e) => onChange({ ...v, containerName: (e.target as HTMLInputElement).value })} />
        </Field>
      )}
    </>
  );
}

export function MssqlBackupFields(props: { value: MssqlBackupChoices; disabled: boolean; onChange: (v: MssqlBackupChoices) => void }) {
  const { value: v, onChange } = props;
  return (
    <fieldset class="backup-options" disabled={props.disabled}>
      <legend>SQL Server</legend>
      <p class="hint">The server writes the .bak itself: a SQL Server on this machine writes the path given, and one in a local
        Docker container (the one publishing the connection's port is found by itself) writes inside it, from where the file
        is copied here. A server on another machine cannot be backed up from here.</p>
      <ContainerFields value={v} onChange={onChange} action="Copy .bak from local docker container to host" />
      <label class="check"><input type="checkbox" name="mssqlEncryption" checked={v.encryption} onChange={(e) => onChange({ ...v, encryption: (e.target as HTMLInputElement).checked })} /> Encrypt the backup</label>
      {v.encryption && (
        <>
          <Field label="Algorithm">
            <select name="mssqlAlgorithm" value={v.algorithm} onChange={(e) => onChange({ ...v, algorithm: (e.target as HTMLSelectElement).value as MssqlBackupChoices['algorithm'] })}>
              <option value="aes128">AES 128</option><option value="aes192">AES 192</option><option value="aes256">AES 256</option>
            </select>
          </Field>
          <Field label="Encryptor">
            <select name="mssqlEncryptorType" value={v.encryptorType} onChange={(e) => onChange({ ...v, encryptorType: (e.target as HTMLSelectElement).value as MssqlBackupChoices['encryptorType'] })}>
              <option value="cert">Server certificate</option><option value="key">Server asymmetric key</option>
            </select>
          </Field>
          <Field label="Encryptor name">
            <input name="mssqlEncryptorName" value={v.encryptorName} onInput={(e) => onChange({ ...v, encryptorName: (e.target as HTMLInputElement).value })} />
          </Field>
        </>
      )}
    </fieldset>
  );
}

export function MssqlRestoreFields(props: { value: MssqlRestoreChoices; disabled: boolean; onChange: (v: MssqlRestoreChoices) => void }) {
  return (
    <fieldset class="backup-options" disabled={props.disabled}>
      <legend>SQL Server</legend>
      <ContainerFields value={props.value} onChange={props.onChange} action="Copy the .bak into a local docker container (name the container)" />
      <p class="hint">The database is replaced (WITH REPLACE); other sessions on it are ended first. A server in a local Docker
        container reads a copy of the file made inside it.</p>
    </fieldset>
  );
}
