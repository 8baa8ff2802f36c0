// The SQL Server part of the dialogs: native backup encryption, and the database
// a restore writes (the connection's own when left empty).
import { Field } from '../../../shared/dialogs/Dialog';

export type MssqlBackupChoices = {
  encryption: boolean; algorithm: 'aes128' | 'aes192' | 'aes256'; encryptorType: 'cert' | 'key'; encryptorName: string;
};
export type MssqlRestoreChoices = { database: string };

export const defaultMssqlBackup = (): MssqlBackupChoices => ({ encryption: false, algorithm: 'aes256', encryptorType: 'cert', encryptorName: '' });
export const defaultMssqlRestore = (): MssqlRestoreChoices => ({ database: '' });

/// The "mssql" record of a backup; an encrypted backup needs its encryptor's name.
export function mssqlBackupOptions(c: MssqlBackupChoices) {
  if (!c.encryption) return { encryption: false };
  const name = c.encryptorName.trim();
  if (!name) throw new Error(`Enter the server ${c.encryptorType === 'cert' ? 'certificate' : 'asymmetric key'} that encrypts the backup.`);
  return {
    encryption: true, encryptionAlgorithm: c.algorithm, encryptorType: c.encryptorType,
    ...(c.encryptorType === 'cert' ? { encryptionCertificate: name } : { encryptionKey: name }),
  };
}

export function MssqlBackupFields(props: { value: MssqlBackupChoices; disabled: boolean; onChange: (v: MssqlBackupChoices) => void }) {
  const { value: v, onChange } = props;
  return (
    <fieldset class="backup-options" disabled={props.disabled}>
      <legend>SQL Server</legend>
      <p class="hint">The server writes the .bak itself, so the path must be one the SQL Server on this machine can write.</p>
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
      <Field label="Into database">
        <input name="mssqlDatabase" value={props.value.database} placeholder="The connection's database"
          onInput={(e) => props.onChange({ database: (e.target as HTMLInputElement).value })} />
      </Field>
      <p class="hint">The database is replaced (WITH REPLACE); other sessions on it are ended first.</p>
    </fieldset>
  );
}
