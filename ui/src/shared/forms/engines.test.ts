import { describe, expect, it } from 'vitest';
import type { Connection } from '../../client/api';
import { buildFormData, emptyValues, FormValues, switchEngine, valuesFromConnection } from './engines';

const form = (type: FormValues['type'], change: Partial<FormValues>): FormValues => ({ ...emptyValues(type), name: 'n', ...change });

describe('buildFormData', () => {
  it.each<[string, FormValues, object]>([
    ['a SQLite file, nothing of a server', form('sqlite', { filePath: ' /tmp/a.db ', host: 'ignored' }),
      { name: 'n', type: 'sqlite', config: { type: 'sqlite', filePath: '/tmp/a.db' } }],
    ['PostgreSQL with user, password, database and default port', form('postgresql', { username: 'u', password: 'p w', database: 'd' }),
      { config: { type: 'postgresql', host: '127.0.0.1', port: 5432, database: 'd', auth: { type: 'password', username: 'u', password: 'p w' } } }],
    ['a stored password kept when the field is left empty', form('mysql', { username: 'u', keepPassword: true }),
      { config: { auth: { type: 'password', username: 'u', hasPassword: true } } }],
    ['TLS files only when TLS is on', form('mariadb', { sslMode: 'require', clientCert: '/c.pem', clientKey: '/k.pem' }),
      { config: { ssl: { mode: 'require', clientCert: '/c.pem', clientKey: '/k.pem' } } }],
    ['an SSH tunnel with a key file', form('postgresql', { sshEnabled: true, sshHost: 'bastion', sshPort: '2222', sshUser: 'me', sshAuth: 'privateKey', sshKeyPath: '/id' }),
      { config: { sshTunnel: { enabled: true, host: 'bastion', port: 2222, username: 'me', authMethod: 'privateKey', privateKeyPath: '/id' } } }],
    ['IAM on Redshift', form('redshift', { authType: 'iam', username: 'u', region: 'eu-west-1' }),
      { config: { auth: { type: 'iam', username: 'u', region: 'eu-west-1' } } }],
    ['read-only in the record and the config, tags trimmed and unique', form('sqlite', { filePath: '/a', readOnly: true, tags: [' tag-prod', 'eu ', 'tag-prod', ''] }),
      { readOnly: true, tags: ['tag-prod', 'eu'], config: { readonly: true } }],
  ])('%s', (_, values, expected) => {
    const r = buildFormData(values);
    expect(r.ok).toBe(true);
    if (r.ok) expect(r.data).toMatchObject(expected);
  });

  it('leaves out what the engine does not have', () => {
    const r = buildFormData(form('sqlite', { filePath: '/a', sslMode: 'require', sshEnabled: true, username: 'u' }));
    expect(r.ok && r.data.config).toEqual({ type: 'sqlite', filePath: '/a' });
  });

  it.each<[string, FormValues, string, string]>([
    ['no name', form('sqlite', { name: ' ', filePath: '/a' }), 'name', 'A name is needed'],
    ['no file', form('sqlite', {}), 'filePath', 'The database file is needed'],
    ['a port out of range', form('postgresql', { port: '70000' }), 'port', 'The port must be a whole number from 1 to 65535'],
    ['a port with letters', form('mysql', { port: '33o6' }), 'port', 'The port must be a whole number from 1 to 65535'],
    ['verify without a CA', form('postgresql', { sslMode: 'verify-full' }), 'caCert', 'Verifying the server needs a CA certificate file'],
    ['a client key without its certificate', form('postgresql', { sslMode: 'require', clientKey: '/k' }), 'clientKey', 'A client certificate and its key go together'],
    ['an SSH tunnel without a host', form('mysql', { sshEnabled: true, sshUser: 'u' }), 'sshHost', 'The SSH host is needed'],
    ['an SSH key method without a key', form('mysql', { sshEnabled: true, sshHost: 'h', sshUser: 'u', sshAuth: 'privateKey' }), 'sshKeyPath', 'The private key file is needed'],
  ])('refuses %s', (_, values, field, message) => {
    const r = buildFormData(values);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.errors[field]).toBe(message);
  });
});

describe('the TLS mode', () => {
  const tls = (values: FormValues) => {
    const r = buildFormData(values);
    expect(r.ok).toBe(true);
    return r.ok ? r.data.config.ssl : 'refused';
  };
  it.each<[string, FormValues, object | undefined]>([
    ['a new connection leaves the engine its default', emptyValues('mssql'), undefined],
    ['"disable" is said outright, without certificate files', form('mssql', { sslMode: 'disable', caCert: '/ca.pem', clientCert: '/c', clientKey: '/k' }), { mode: 'disable' }],
    ['"disable" on PostgreSQL too, which would otherwise prefer TLS', form('postgresql', { sslMode: 'disable' }), { mode: 'disable' }],
    ['"require" with a CA', form('mssql', { sslMode: 'require', caCert: '/ca.pem' }), { mode: 'require', caCert: '/ca.pem' }],
  ])('%s', (_, values, expected) => {
    expect(tls({ ...values, name: 'n' })).toEqual(expected);
  });

  it.each<[string, object | undefined, FormValues['sslMode']]>([
    ['no block', undefined, 'default'],
    ['a disable block', { mode: 'disable' }, 'disable'],
    ['a verify-ca block', { mode: 'verify-ca', caCert: '/ca' }, 'verify-ca'],
  ])('a stored connection with %s comes back as it was', (_, ssl, mode) => {
    const c: Connection = {
      id: 'c1', name: 'db', type: 'mssql', favorite: false, readOnly: false, status: 'inactive',
      config: { type: 'mssql', host: 'h', port: 1433, database: 'd', ...(ssl ? { ssl: ssl as Connection['config']['ssl'] } : {}) },
    };
    const v = valuesFromConnection(c);
    expect(v.sslMode).toBe(mode);
    expect(tls(v)).toEqual(ssl);
  });

  it('goes back to the default for an engine without TLS', () => {
    expect(switchEngine(form('postgresql', { sslMode: 'disable' }), 'sqlite').sslMode).toBe('default');
  });
});

describe('switchEngine', () => {
  it('moves a default port to the new default but keeps a port the user typed', () => {
    expect(switchEngine(emptyValues('postgresql'), 'mysql').port).toBe('3306');
    expect(switchEngine({ ...emptyValues('postgresql'), port: '6000' }, 'mysql').port).toBe('6000');
  });
  it('drops IAM where the new engine has none', () => {
    expect(switchEngine({ ...emptyValues('redshift'), authType: 'iam' }, 'postgresql').authType).toBe('password');
  });
});

describe('valuesFromConnection', () => {
  it('round-trips a stored connection without resending its password', () => {
    const c: Connection = {
      id: 'c1', name: 'prod', type: 'postgresql', favorite: true, readOnly: false, status: 'inactive', tags: ['eu'],
      config: { type: 'postgresql', host: 'db', port: 5433, database: 'app', auth: { type: 'password', username: 'u', hasPassword: true },
        sshTunnel: { enabled: true, host: 'b', port: 22, username: 'me', authMethod: 'agent' } },
    };
    const r = buildFormData(valuesFromConnection(c));
    expect(r.ok && r.data).toMatchObject({
      name: 'prod', favorite: true, tags: ['eu'],
      config: { host: 'db', port: 5433, database: 'app', auth: { type: 'password', username: 'u', hasPassword: true }, sshTunnel: { host: 'b', authMethod: 'agent' } },
    });
    expect(r.ok && r.data.config.auth?.password).toBeUndefined();
  });
});

describe('editing keeps what the form has no field for', () => {
  it('sends back timeouts, the application name, IAM key ids and the icon, and drops them with another auth', () => {
    const c: Connection = {
      id: 'c1', name: 'wh', type: 'redshift', favorite: false, readOnly: false, status: 'inactive', icon: 'warehouse',
      config: { type: 'redshift', host: 'rs', port: 5439, queryTimeout: 30000, connectionTimeout: 5000, applicationName: 'bi',
        connectionString: 'postgres://u:****@rs/db', credentialsNeedReentry: true,
        auth: { type: 'iam', region: 'eu-west-1', accessKeyId: 'AKIA1', hasSecretAccessKey: true } },
    };
    const v = valuesFromConnection(c);
    const r = buildFormData({ ...v, host: 'rs2' });
    expect(r.ok && r.data).toMatchObject({
      icon: 'warehouse',
      config: { host: 'rs2', queryTimeout: 30000, connectionTimeout: 5000, applicationName: 'bi', auth: { type: 'iam', region: 'eu-west-1', accessKeyId: 'AKIA1' } },
    });
    // The core keeps a stored connection string on its own, and the re-entry flag is its to set.
    expect(r.ok && r.data.config.connectionString).toBeUndefined();
    expect(r.ok && r.data.config.credentialsNeedReentry).toBeUndefined();
    // Switching to a password drops the IAM key id with the IAM settings.
    const p = buildFormData({ ...v, authType: 'password', username: 'u' });
    expect(p.ok && p.data.config.auth).toEqual({ type: 'password', username: 'u' });
  });
});
