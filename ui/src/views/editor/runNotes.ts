// Lines of a run's results that are about the run itself, not about one statement.
/// A script that stopped at its first error says which statement that was and that
/// the rest did not run; null when every statement ran.
export function stoppedText(ran: number, total: number): string | null {
  const rest = total - ran;
  if (ran < 1 || rest <= 0) return null;
  return `Stopped at statement ${ran} of ${total}; ${rest} ${rest === 1 ? 'statement' : 'statements'} did not run`;
}

/// The notes of a run once its connection is connected: "not connected" is no longer so.
export function currentNotes<T extends { connect?: boolean }>(notes: T[], connected: boolean): T[] {
  return connected && notes.some((n) => n.connect) ? notes.filter((n) => !n.connect) : notes;
}

/// Why a cell of a query result opens no editor.
export const READ_ONLY_RESULT = 'The rows of a query result are read-only here: open the table to edit them.';

export function notConnectedText(name: string): string {
  return `${name} is not connected. Connect it to run this tab.`;
}
