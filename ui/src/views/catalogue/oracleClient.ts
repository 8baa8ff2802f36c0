// The Oracle client panel's logic, kept apart from the markup so it can be driven by
// a scripted bridge: which client the form's settings find, and the download of one.
import type { Api, DriverDownloadProgress, DriverStatus } from '../../client/api';
import { DRIVER_PROGRESS_EVENT } from '../../client/api';
import { CommandError, errorText } from '../../client/bridge';

/// Instant Client majors the core can load; only the first can be downloaded.
export const ORACLE_MAJORS = [23, 19, 11] as const;
export const DOWNLOADABLE_MAJOR = 23;

/// The connection's Oracle client settings as the form edits them.
export interface OracleClientValues {
  major: number;
  dir: string;
  allowLegacyAuth: boolean;
}

/// Reads the settings from a stored connection's options, tolerating what older
/// records or hand edits left there (numbers as text, unknown majors).
export function oracleValuesFrom(options: Record<string, unknown> | undefined): OracleClientValues {
  const o = options ?? {};
  const raw = o.oracleInstantClientMajor;
  const n = typeof raw === 'number' ? raw : typeof raw === 'string' && /^\s*\+?\d+\s*$/.test(raw) ? Number(raw) : NaN;
  const major = (ORACLE_MAJORS as readonly number[]).includes(n) ? n : DOWNLOADABLE_MAJOR;
  const dir = typeof o.oracleInstantClientDir === 'string' ? o.oracleInstantClientDir : '';
  const legacy = o.oracleAllowLegacyAuth;
  const allowLegacyAuth = legacy === true || (typeof legacy === 'string' && legacy.trim().toLowerCase() === 'true');
  return { major, dir, allowLegacyAuth };
}

/// The options with the Oracle settings written in; other keys are kept as they were,
/// and an empty folder or a refused legacy sign-in leaves its key out.
export function withOracleOptions(options: Record<string, unknown> | undefined, v: OracleClientValues): Record<string, unknown> {
  const out: Record<string, unknown> = { ...(options ?? {}) };
  out.oracleInstantClientMajor = v.major;
  const dir = v.dir.trim();
  if (dir) out.oracleInstantClientDir = dir;
  else delete out.oracleInstantClientDir;
  if (v.allowLegacyAuth) out.oracleAllowLegacyAuth = true;
  else delete out.oracleAllowLegacyAuth;
  return out;
}

export interface DownloadProgress {
  phase: 'starting' | DriverDownloadProgress['phase'];
  percent: number;
  bytesDownloaded?: number;
  bytesTotal?: number;
  message: string;
  cancelling: boolean;
}

export interface ClientPanelState {
  status: DriverStatus | null;
  checking: boolean;
  /// The status could not be asked (the core is unreachable, say).
  statusError: string | null;
  download: DownloadProgress | null;
  notice: { kind: 'ok' | 'error' | 'cancelled'; text: string } | null;
}

const PHASE_RANK: Record<DownloadProgress['phase'], number> = { starting: 0, downloading: 1, extracting: 2, installing: 3, done: 4 };

export class OracleClientModel {
  private current: ClientPanelState = { status: null, checking: false, statusError: null, download: null, notice: null };
  private target: OracleClientValues = { major: DOWNLOADABLE_MAJOR, dir: '', allowLegacyAuth: false };
  // Only the answer to the newest request may replace the status.
  private seq = 0;
  private downloadMajor: number | null = null;
  private unlisten: (() => void) | null = null;
  private disposed = false;

  constructor(private readonly api: Api, private readonly onChange: (s: ClientPanelState) => void = () => {}) {}

  get state(): ClientPanelState { return this.current; }

  private update(change: Partial<ClientPanelState>) {
    if (this.disposed) return;
    this.current = { ...this.current, ...change };
    this.onChange(this.current);
  }

  /// The form's settings changed: ask again which client they find.
  setTarget(v: OracleClientValues): Promise<void> {
    this.target = { ...v };
    return this.refresh();
  }

  async refresh(): Promise<void> {
    const mine = ++this.seq;
    this.update({ checking: true });
    try {
      const dir = this.target.dir.trim();
      const status = await this.api.driverStatus('oracle', this.target.major, dir || undefined);
      if (mine === this.seq) this.update({ status, checking: false, statusError: null });
    } catch (e) {
      if (mine === this.seq) this.update({ checking: false, statusError: errorText(e) });
    }
  }

  /// Ready to connect: the client is not needed or was found.
  ready(): boolean {
    const s = this.current.status;
    return !!s && (!s.required || s.present);
  }

  /// The download is offered only for the application's own slot: with a folder of
  /// the user's set, the slot would not be searched.
  canDownload(): boolean {
    const s = this.current.status;
    return !!s && s.required && !s.present && s.distributable !== false && !this.target.dir.trim() && !this.current.download;
  }

  async download(): Promise<void> {
    if (this.current.download) return;
    const major = this.target.major;
    this.downloadMajor = major;
    this.unlisten?.();
    this.unlisten = this.api.bridge.listen<DriverDownloadProgress>(DRIVER_PROGRESS_EVENT, (e) => this.progress(e.payload));
    this.update({ download: { phase: 'starting', percent: 0, message: 'Starting download...', cancelling: false }, notice: null });
    try {
      const status = await this.api.downloadDriver('oracle', major);
      this.finish();
      // A status asked before the download ended is older than this answer.
      this.seq++;
      this.update({
        status,
        checking: false,
        statusError: null,
        notice: status.present
          ? { kind: 'ok', text: 'Driver installed successfully' }
          : { kind: 'error', text: 'The download ended but no Oracle Instant Client library was found in its folder' },
      });
    } catch (e) {
      this.finish();
      const code = e instanceof CommandError ? e.code : null;
      const text = errorText(e);
      this.update(code === 'DRIVER_003'
        ? { notice: { kind: 'cancelled', text: `${text}; nothing was installed` } }
        : { notice: { kind: 'error', text } });
      await this.refresh();
    }
  }

  async cancel(): Promise<void> {
    const d = this.current.download;
    if (!d || d.cancelling) return;
    this.update({ download: { ...d, cancelling: true } });
    // Cancelling never fails in the core; a lost bridge is reported by the download itself.
    await this.api.cancelDriverDownload('oracle', this.downloadMajor).catch(() => {});
  }

  dispose() {
    this.disposed = true;
    this.unlisten?.();
    this.unlisten = null;
  }

  private finish() {
    this.unlisten?.();
    this.unlisten = null;
    this.update({ download: null });
  }

  private progress(p: DriverDownloadProgress) {
    const d = this.current.download;
    if (!d || !p || p.engine !== 'oracle') return;
    if (this.downloadMajor !== null && p.major !== this.downloadMajor) return;
    // Events may arrive late or out of order; the bar never goes back.
    const rank = PHASE_RANK[p.phase];
    if (rank === undefined || rank < PHASE_RANK[d.phase] || (rank === PHASE_RANK[d.phase] && p.percent < d.percent)) return;
    this.update({
      download: {
        phase: p.phase,
        percent: Math.max(0, Math.min(100, p.percent)),
        bytesDownloaded: p.bytesDownloaded,
        bytesTotal: p.bytesTotal,
        message: p.message,
        cancelling: d.cancelling,
      },
    });
  }
}

/// What the panel says about the client the settings find.
export function clientSummary(state: ClientPanelState, v: OracleClientValues): { tone: 'ok' | 'missing' | 'checking'; title: string; detail: string } {
  const s = state.status;
  if (!s) {
    if (state.statusError) return { tone: 'missing', title: 'The client status is unknown', detail: state.statusError };
    return { tone: 'checking', title: 'Looking for the Oracle Instant Client…', detail: '' };
  }
  const dir = v.dir.trim();
  if (s.present) {
    const where = s.dir ?? dir;
    if (s.source === 'managedSlot' || s.source === undefined) {
      return { tone: 'ok', title: `Oracle Instant Client ${v.major} is installed`, detail: `Downloaded by Quorvelin, in ${where}` };
    }
    const from = s.source === 'userSupplied' ? 'the folder set for this connection' : 'the environment or a usual location';
    return { tone: 'ok', title: `Using your own Oracle Instant Client ${v.major}`, detail: `Found in ${where} (${from})` };
  }
  if (!s.required) return { tone: 'ok', title: 'No client library is needed', detail: '' };
  if (dir) {
    return {
      tone: 'missing',
      title: 'No Oracle Instant Client in this folder',
      detail: `${dir} (or its lib subfolder) holds no libclntsh.so; choose the folder that holds the library.`,
    };
  }
  if (s.distributable) {
    return {
      tone: 'missing',
      title: `Oracle Instant Client ${v.major} is not installed`,
      detail: 'Download it here, or set the folder of your own installation.',
    };
  }
  return {
    tone: 'missing',
    title: `Oracle Instant Client ${v.major} is not installed`,
    detail: `Only Instant Client ${DOWNLOADABLE_MAJOR} can be downloaded here; install ${v.major} yourself and set its folder.`,
  };
}
