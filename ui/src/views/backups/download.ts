// Downloading an engine's command-line tools from the backup dialog: what the
// dialog offers (a download, or how to install by hand), and a download that
// folds the core's progress reports into one bar until the answer comes.
import type { Api, ToolDownloadProgress, ToolDownloadStatus } from '../../client/api';
import { TOOL_DOWNLOAD_PROGRESS_EVENT } from '../../client/api';
import { errorText } from '../../client/bridge';

export type DownloadOffer =
  | { kind: 'download'; label: string; major?: number }
  | { kind: 'manual'; instructions: string }
  | { kind: 'none' };

/// Offered only when the tools are missing or too old: a download when one
/// exists, the engine's install text otherwise.
export function downloadOffer(status: ToolDownloadStatus | null, toolsReady: boolean): DownloadOffer {
  if (!status || toolsReady) return { kind: 'none' };
  if (status.downloadable) {
    const size = status.downloadSizeMb !== undefined ? ` (${status.downloadSizeMb} MB)` : '';
    return { kind: 'download', label: `Download ${status.toolName} ${status.version}${size}`, major: status.serverMajor };
  }
  return status.installInstructions ? { kind: 'manual', instructions: status.installInstructions } : { kind: 'none' };
}

export type DownloadState = { phase: 'idle' | 'running' | 'done' | 'error'; percent: number; message: string; error: string | null };

const IDLE: DownloadState = { phase: 'idle', percent: 0, message: '', error: null };

export class ToolDownload {
  state: DownloadState = IDLE;
  constructor(private readonly api: Api, private readonly changed: () => void) {}

  onProgress(p: ToolDownloadProgress) {
    if (this.state.phase !== 'running') return;
    // Reports only move forward: a late chunk report never pulls the bar back.
    const percent = Math.max(this.state.percent, Math.max(0, Math.min(100, p.percent)));
    this.state = { ...this.state, percent, message: p.message };
    this.changed();
  }

  async run(databaseType: string, major?: number): Promise<DownloadState> {
    if (this.state.phase === 'running') return this.state;
    this.state = { ...IDLE, phase: 'running', message: 'Starting download...' };
    this.changed();
    const off = this.api.bridge.listen<ToolDownloadProgress>(TOOL_DOWNLOAD_PROGRESS_EVENT, ({ payload }) => this.onProgress(payload));
    try {
      await this.api.cliDownload(databaseType, major);
      this.state = { ...this.state, phase: 'done', percent: 100 };
    } catch (e) {
      this.state = { ...this.state, phase: 'error', error: errorText(e) };
    } finally {
      off();
    }
    this.changed();
    return this.state;
  }
}
