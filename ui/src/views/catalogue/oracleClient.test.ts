import { describe, expect, it } from 'vitest';
import { Api, DriverDownloadProgress, DriverStatus } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { clientSummary, ClientPanelState, OracleClientModel, oracleValuesFrom, withOracleOptions } from './oracleClient';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

const MISSING: DriverStatus = { required: true, present: false, distributable: true };
const INSTALLED: DriverStatus = { required: true, present: true, source: 'managedSlot', dir: '/data/tools/oracle-instantclient-23', distributable: true };
const V23 = { major: 23, dir: '', allowLegacyAuth: false };

function progress(phase: DriverDownloadProgress['phase'], percent: number, extra: Partial<DriverDownloadProgress> = {}): DriverDownloadProgress {
  return { engine: 'oracle', major: 23, phase, percent, message: `${phase} ${percent}`, ...extra };
}

function setup(status: DriverStatus | (() => unknown) = MISSING) {
  const bridge = new ScriptedBridge();
  bridge.on('driver_status', typeof status === 'function' ? status : () => status);
  const seen: ClientPanelState[] = [];
  const model = new OracleClientModel(new Api(bridge), (s) => seen.push(s));
  return { bridge, model, seen };
}

describe('Oracle client settings in the connection options', () => {
  it.each([
    [undefined, { major: 23, dir: '', allowLegacyAuth: false }],
    [{ oracleInstantClientMajor: 19, oracleInstantClientDir: '/opt/ic', oracleAllowLegacyAuth: true }, { major: 19, dir: '/opt/ic', allowLegacyAuth: true }],
    [{ oracleInstantClientMajor: ' 11 ', oracleAllowLegacyAuth: ' TRUE ' }, { major: 11, dir: '', allowLegacyAuth: true }],
    // A major the core cannot load falls back to its default, as the core does.
    [{ oracleInstantClientMajor: 18, oracleInstantClientDir: 7, oracleAllowLegacyAuth: 'yes' }, { major: 23, dir: '', allowLegacyAuth: false }],
  ])('reads %j', (options, expected) => {
    expect(oracleValuesFrom(options as Record<string, unknown> | undefined)).toEqual(expected);
  });

  it('writes its keys and keeps the others', () => {
    const stored = { fetchSize: 500, oracleInstantClientDir: '/old', oracleAllowLegacyAuth: true };
    expect(withOracleOptions(stored, { major: 19, dir: '  /opt/ic19 ', allowLegacyAuth: true }))
      .toEqual({ fetchSize: 500, oracleInstantClientMajor: 19, oracleInstantClientDir: '/opt/ic19', oracleAllowLegacyAuth: true });
    // A blank folder and a refused legacy sign-in take their keys out rather than storing blanks.
    expect(withOracleOptions(stored, { major: 23, dir: '   ', allowLegacyAuth: false })).toEqual({ fetchSize: 500, oracleInstantClientMajor: 23 });
    expect(stored).toEqual({ fetchSize: 500, oracleInstantClientDir: '/old', oracleAllowLegacyAuth: true });
  });
});

describe('the client status', () => {
  it('asks with the major and the trimmed folder, and leaves a blank folder out', async () => {
    const { bridge, model } = setup();
    await model.setTarget({ major: 19, dir: '  /opt/ic  ', allowLegacyAuth: false });
    await model.setTarget(V23);
    await model.setTarget({ major: 23, dir: '   ', allowLegacyAuth: false });
    expect(bridge.called('driver_status').map((c) => c.args)).toEqual([
      { databaseType: 'oracle', variant: 19, driverDir: '/opt/ic' },
      { databaseType: 'oracle', variant: 23 },
      { databaseType: 'oracle', variant: 23 },
    ]);
  });

  it('keeps the answer to the newest request when an older one arrives later', async () => {
    const answers = [deferred<DriverStatus>(), deferred<DriverStatus>()];
    let n = 0;
    const { model } = setup(() => answers[n++].promise);
    const first = model.setTarget({ major: 23, dir: '/opt/none', allowLegacyAuth: false });
    const second = model.setTarget(V23);
    answers[1].resolve(INSTALLED);
    await second;
    answers[0].resolve(MISSING);
    await first;
    expect(model.state.status).toEqual(INSTALLED);
    expect(model.state.checking).toBe(false);
  });

  it('reports an unreachable core instead of a status', async () => {
    const { model } = setup(() => { throw 'The core is not reachable'; });
    await model.setTarget(V23);
    expect(model.state.status).toBeNull();
    expect(clientSummary(model.state, V23)).toMatchObject({ tone: 'missing', detail: 'The core is not reachable' });
  });

  it.each([
    ['missing, downloadable, no folder', MISSING, V23, true, 'missing', 'Oracle Instant Client 23 is not installed'],
    ['missing with a folder of the user', MISSING, { ...V23, dir: '/opt/empty' }, false, 'missing', 'No Oracle Instant Client in this folder'],
    ['a major that cannot be downloaded', { ...MISSING, distributable: false }, { ...V23, major: 19 }, false, 'missing', 'Oracle Instant Client 19 is not installed'],
    ['installed in the slot', INSTALLED, V23, false, 'ok', 'Oracle Instant Client 23 is installed'],
    ['the user folder', { ...INSTALLED, source: 'userSupplied', dir: '/opt/ic/lib', distributable: false }, { ...V23, major: 19, dir: '/opt/ic' }, false, 'ok', 'Using your own Oracle Instant Client 19'],
    ['from the environment', { ...INSTALLED, source: 'environment', dir: '/usr/lib/oracle' }, V23, false, 'ok', 'Using your own Oracle Instant Client 23'],
  ] as const)('%s', async (_name, status, values, offered, tone, title) => {
    const { model } = setup(status as DriverStatus);
    await model.setTarget(values);
    expect(model.canDownload()).toBe(offered);
    expect(model.ready()).toBe(status.present);
    const summary = clientSummary(model.state, values);
    expect(summary).toMatchObject({ tone, title });
    if (status.present) expect(summary.detail).toContain(status.dir!);
  });
});

describe('the download', () => {
  it('shows progress that never goes back, ignores other downloads, and ends with the client present', async () => {
    const { bridge, model } = setup();
    await model.setTarget(V23);
    const answer = deferred<DriverStatus>();
    bridge.on('download_driver', () => answer.promise);
    const done = model.download();
    expect(model.state.download).toMatchObject({ phase: 'starting', percent: 0 });
    expect(bridge.called('download_driver')[0].args).toEqual({ databaseType: 'oracle', variant: 23 });

    const emit = (p: DriverDownloadProgress) => bridge.emit('driver://download-progress', p);
    emit(progress('downloading', 0, { bytesDownloaded: 0 }));
    emit(progress('downloading', 35, { bytesDownloaded: 500, bytesTotal: 1000 }));
    expect(model.state.download).toMatchObject({ phase: 'downloading', percent: 35, bytesDownloaded: 500, bytesTotal: 1000, message: 'downloading 35' });
    // Late or foreign events change nothing.
    emit(progress('downloading', 20, { bytesDownloaded: 300, bytesTotal: 1000 }));
    emit(progress('downloading', 90, { major: 19 }));
    emit(progress('downloading', 90, { engine: 'mssql' }));
    expect(model.state.download).toMatchObject({ percent: 35, bytesDownloaded: 500 });
    emit(progress('installing', 90));
    emit(progress('extracting', 75));
    expect(model.state.download).toMatchObject({ phase: 'installing', percent: 90 });
    emit(progress('done', 100));
    expect(model.state.download).toMatchObject({ phase: 'done', percent: 100 });

    // A status asked while the download ran answers after it: the download's answer stays.
    const stale = deferred<DriverStatus>();
    bridge.on('driver_status', () => stale.promise);
    const refresh = model.refresh();
    answer.resolve(INSTALLED);
    await done;
    stale.resolve(MISSING);
    await refresh;
    expect(model.state.download).toBeNull();
    expect(model.state.status).toEqual(INSTALLED);
    expect(model.state.notice).toEqual({ kind: 'ok', text: 'Driver installed successfully' });
    expect(clientSummary(model.state, V23).tone).toBe('ok');
    emit(progress('downloading', 10));
    expect(model.state.download).toBeNull();
  });

  it('cancels: asks the core, shows it is cancelling, and reports that nothing was installed', async () => {
    const { bridge, model } = setup();
    await model.setTarget(V23);
    const answer = deferred<DriverStatus>();
    bridge.on('download_driver', () => answer.promise);
    bridge.on('cancel_driver_download', () => {
      answer.reject({ code: 'DRIVER_003', message: 'oracle driver download was cancelled' });
      return null;
    });
    const done = model.download();
    bridge.emit('driver://download-progress', progress('downloading', 12, { bytesDownloaded: 120 }));
    await model.cancel();
    await model.cancel();
    await done;
    expect(bridge.called('cancel_driver_download').map((c) => c.args)).toEqual([{ databaseType: 'oracle', variant: 23 }]);
    expect(model.state.download).toBeNull();
    expect(model.state.notice).toEqual({ kind: 'cancelled', text: 'oracle driver download was cancelled; nothing was installed' });
    // The core is asked again what the slot now holds.
    expect(bridge.called('driver_status')).toHaveLength(2);
    expect(model.canDownload()).toBe(true);
  });

  it('shows cancelling until the core answers', async () => {
    const { bridge, model } = setup();
    await model.setTarget(V23);
    const answer = deferred<DriverStatus>();
    bridge.on('download_driver', () => answer.promise);
    bridge.on('cancel_driver_download', () => null);
    const done = model.download();
    await model.cancel();
    expect(model.state.download).toMatchObject({ cancelling: true });
    bridge.emit('driver://download-progress', progress('downloading', 40));
    expect(model.state.download).toMatchObject({ cancelling: true, percent: 40 });
    answer.reject({ code: 'DRIVER_003', message: 'oracle driver download was cancelled' });
    await done;
    expect(model.state.notice?.kind).toBe('cancelled');
  });

  it.each([
    ['another download runs', { code: 'DRIVER_002', message: 'A oracle driver download is already in progress' }],
    ['a digest that does not match', { code: 'DRIVER_002', message: 'Downloaded oracle-instantclient 23 driver failed sha256 verification (expected aa, got bb); refusing to install' }],
    ['a bad signature', { code: 'DRIVER_002', message: 'Manifest signature verification failed' }],
    ['the bridge gone', 'The core is not reachable'],
  ])('shows the core message when %s, and asks the status again', async (_name, error) => {
    const { bridge, model } = setup();
    await model.setTarget(V23);
    bridge.on('download_driver', () => { throw error; });
    await model.download();
    const text = typeof error === 'string' ? error : error.message;
    expect(model.state.notice).toEqual({ kind: 'error', text });
    expect(model.state.download).toBeNull();
    expect(bridge.called('driver_status')).toHaveLength(2);
  });

  it('reports a download that answered without the client', async () => {
    const { bridge, model } = setup();
    await model.setTarget(V23);
    bridge.on('download_driver', () => MISSING);
    await model.download();
    expect(model.state.notice?.kind).toBe('error');
    expect(model.ready()).toBe(false);
  });

  it('starts once while running, and stops listening when the form closes', async () => {
    const { bridge, model, seen } = setup();
    await model.setTarget(V23);
    const answer = deferred<DriverStatus>();
    bridge.on('download_driver', () => answer.promise);
    const done = model.download();
    await model.download();
    expect(bridge.called('download_driver')).toHaveLength(1);
    expect(model.canDownload()).toBe(false);
    model.dispose();
    const before = seen.length;
    bridge.emit('driver://download-progress', progress('downloading', 50));
    answer.resolve(INSTALLED);
    await done;
    await tick();
    expect(seen.length).toBe(before);
  });
});
