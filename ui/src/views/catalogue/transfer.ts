// Export and import of the encrypted connection file through the window's file
// choosers; pasted text and the clipboard stay as other ways in and out.
import type { Api } from '../../client/api';

export const EXPORT_FILE_NAME = 'quorvelin-connections.json';

export interface ImportSummary {
  connectionsImported: number;
  connectionsSkipped: number;
  connectionsOverwritten: number;
  groupsCreated: number;
  tagsImported: number;
  warnings: string[];
}

/// Asks where to save and writes the file; null when the person cancelled.
export async function saveExportFile(api: Api, envelope: string): Promise<string | null> {
  const path = await api.chooseSavePath('Export connections', EXPORT_FILE_NAME);
  if (!path) return null;
  await api.writeTextFile(path, envelope);
  return path;
}

/// Asks for a file and reads it; null when the person cancelled.
export async function openImportFile(api: Api): Promise<{ path: string; text: string } | null> {
  const path = await api.chooseOpenPath('Import connections');
  if (!path) return null;
  return { path, text: await api.readTextFile(path) };
}

/// One line for the notice after an import.
export function summaryText(s: ImportSummary): string {
  const parts = [`${s.connectionsImported} imported`];
  if (s.connectionsOverwritten) parts.push(`${s.connectionsOverwritten} overwritten`);
  if (s.connectionsSkipped) parts.push(`${s.connectionsSkipped} skipped`);
  if (s.groupsCreated) parts.push(`${s.groupsCreated} group${s.groupsCreated === 1 ? '' : 's'} created`);
  if (s.tagsImported) parts.push(`${s.tagsImported} tag${s.tagsImported === 1 ? '' : 's'} created`);
  return `Connections: ${parts.join(', ')}`;
}
