// The assistant panel's chat: the events of one answer folded into a turn, the
// verdict of each tool result, the conversations of the selected connection, and
// the send, stop, open, approve and refuse actions. The panel runs nothing itself:
// a write the model proposes goes to a new editor tab, where the user may run it.
import type {
  AiConversation, AiMessage, AiProviderType, Api, AssistantStreamEvent, ChatRequest, ContentBlock, ToolResultContent,
} from '../../client/api';
import { ASSISTANT_STREAM_EVENT } from '../../client/api';
import type { Bridge } from '../../client/bridge';
import { errorText } from '../../client/bridge';

export const CONFIRMATION_PREFIX = 'Statement requires user confirmation and cannot be auto-executed: ';
export const BLOCKED_PREFIX = 'Statement rejected by safety classifier: ';

export type Verdict =
  | { kind: 'rows'; rowCount: number; columns: string[] }
  | { kind: 'proposed'; statement: string; reason: string }
  | { kind: 'blocked'; reason: string }
  | { kind: 'error'; text: string }
  | { kind: 'result'; text: string };

export interface ToolCard {
  id: string;
  name: string;
  /// The arguments as they streamed in, then as completed.
  inputText: string;
  input?: unknown;
  complete: boolean;
  verdict?: Verdict;
  /// A proposed write the user answered: opened in an editor tab, or refused.
  approved?: boolean;
  dismissed?: boolean;
}

/// What a turn shows, in the order it happened: text, then a tool call, then text...
export type Part = { kind: 'text'; text: string } | { kind: 'tool'; id: string };

export interface Turn {
  role: 'user' | 'assistant';
  /// All of the turn's text, in order.
  text: string;
  tools: ToolCard[];
  parts?: Part[];
  streaming?: boolean;
  stopped?: boolean;
  error?: string;
}

/// The SQL (or the arguments) a card shows.
export function cardStatement(card: Pick<ToolCard, 'input' | 'inputText'>): string {
  const input = card.input as Record<string, unknown> | undefined;
  if (input && typeof input === 'object' && typeof input.statement === 'string') return input.statement;
  if (input !== undefined) return JSON.stringify(input, null, 2);
  return card.inputText;
}

function resultText(content: ToolResultContent): string {
  return content.kind === 'text' ? content.text : JSON.stringify(content.json);
}

/// The classifier's reason as the user reads it: its advice to the model ("Propose as
/// text - the user will confirm…", a trailing "Blocked.") is not for them.
export function userReason(reason: string): string {
  return reason.replace(/\s*Propose as text\b[\s\S]*$/, '').replace(/\s*Blocked\.\s*$/, '').trim() || reason.trim();
}

/// What a tool result means to the user.
export function verdictOf(content: ToolResultContent, isError: boolean, statement: string): Verdict {
  const text = resultText(content);
  if (isError) {
    if (text.startsWith(CONFIRMATION_PREFIX)) {
      return { kind: 'proposed', statement, reason: userReason(text.slice(CONFIRMATION_PREFIX.length).split('\n')[0]) };
    }
    if (text.startsWith(BLOCKED_PREFIX)) return { kind: 'blocked', reason: userReason(text.slice(BLOCKED_PREFIX.length)) };
    return { kind: 'error', text };
  }
  if (content.kind === 'json' && content.json && typeof content.json === 'object' && Array.isArray((content.json as { rows?: unknown }).rows)) {
    const j = content.json as { rows: unknown[]; row_count?: number; columns?: unknown[] };
    return {
      kind: 'rows',
      rowCount: typeof j.row_count === 'number' ? j.row_count : j.rows.length,
      columns: Array.isArray(j.columns) ? j.columns.map((c) => (typeof c === 'string' ? c : (c as { name?: string })?.name ?? String(c))) : [],
    };
  }
  return { kind: 'result', text: text.length > 300 ? text.slice(0, 300) + '…' : text };
}

export function verdictText(v: Verdict): string {
  switch (v.kind) {
    case 'rows': return `${v.rowCount} row${v.rowCount === 1 ? '' : 's'}${v.columns.length ? ` (${v.columns.join(', ')})` : ''}`;
    case 'proposed': return `Proposed write: ${v.reason}`;
    case 'blocked': return `Blocked: ${v.reason}`;
    case 'error': return v.text;
    case 'result': return v.text;
  }
}

/// One streamed event folded into the answer being shown.
function withText(parts: Part[], text: string): Part[] {
  const last = parts[parts.length - 1];
  if (last?.kind === 'text') return [...parts.slice(0, -1), { kind: 'text', text: last.text + text }];
  return [...parts, { kind: 'text', text }];
}

/// The parts of a turn; a turn made before parts existed shows its text, then its cards.
export function partsOf(turn: Turn): Part[] {
  if (turn.parts) return turn.parts;
  return [...(turn.text ? [{ kind: 'text' as const, text: turn.text }] : []), ...turn.tools.map((t) => ({ kind: 'tool' as const, id: t.id }))];
}

export function foldEvent(turn: Turn, e: AssistantStreamEvent): Turn {
  switch (e.type) {
    case 'delta':
      return { ...turn, text: turn.text + e.content, parts: withText(partsOf(turn), e.content) };
    case 'tool_use_start':
      if (turn.tools.some((t) => t.id === e.id)) return turn;
      return { ...turn, tools: [...turn.tools, { id: e.id, name: e.name, inputText: '', complete: false }], parts: [...partsOf(turn), { kind: 'tool', id: e.id }] };
    case 'tool_use_input_delta':
      return { ...turn, tools: turn.tools.map((t) => (t.id === e.id ? { ...t, inputText: t.inputText + e.partial_json } : t)) };
    case 'tool_use_complete': {
      const known = turn.tools.some((t) => t.id === e.id);
      const card = { id: e.id, name: e.name, input: e.input, inputText: JSON.stringify(e.input), complete: true };
      if (known) return { ...turn, tools: turn.tools.map((t) => (t.id === e.id ? { ...t, ...card } : t)) };
      return { ...turn, tools: [...turn.tools, card], parts: [...partsOf(turn), { kind: 'tool', id: e.id }] };
    }
    case 'done':
      return { ...turn, streaming: false, stopped: e.stop_reason === 'cancelled' };
    case 'error':
      return { ...turn, streaming: false, error: e.message };
  }
}

/// Stored messages as the panel shows them: each tool call as a card with its result's verdict.
export function turnsOf(messages: AiMessage[]): Turn[] {
  const turns: Turn[] = [];
  for (const m of messages) {
    if (m.role === 'system') continue;
    if (m.role === 'user' || !m.blocks) {
      turns.push({ role: m.role, text: m.content, tools: [] });
      continue;
    }
    const turn: Turn = { role: 'assistant', text: '', tools: [], parts: [] };
    const texts: string[] = [];
    for (const b of m.blocks as ContentBlock[]) {
      if (b.kind === 'text') {
        texts.push(b.text);
        turn.parts!.push({ kind: 'text', text: b.text });
      } else if (b.kind === 'tool_use') {
        turn.tools.push({ id: b.tool_use.id, name: b.tool_use.name, input: b.tool_use.input, inputText: JSON.stringify(b.tool_use.input), complete: true });
        turn.parts!.push({ kind: 'tool', id: b.tool_use.id });
      } else {
        const card = turn.tools.find((t) => t.id === b.tool_result.tool_use_id);
        if (card) card.verdict = verdictOf(b.tool_result.content, b.tool_result.is_error, cardStatement(card));
      }
    }
    turn.text = texts.join('\n\n');
    turns.push(turn);
  }
  return turns;
}

/// A random version 4 UUID (the page may not be a secure context, where randomUUID is missing).
export function newStreamId(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export interface ChatTarget {
  providerType: AiProviderType;
  providerConfigId?: string;
  model: string;
  connectionId: string | null;
  database: string | null;
}

export class ChatModel {
  conversations: AiConversation[] = [];
  conversationId: string | null = null;
  turns: Turn[] = [];
  streamId: string | null = null;
  error = '';

  constructor(
    private readonly api: Api,
    private readonly bridge: Bridge,
    private readonly changed: () => void,
    private readonly openEditor: (connectionId: string | null, text: string, database: string | null) => void,
  ) {}

  get busy() { return this.streamId !== null; }

  async loadConversations(connectionId: string | null, database: string | null) {
    try {
      this.conversations = await this.api.conversations(connectionId, database);
      this.error = '';
    } catch (e) {
      this.error = errorText(e);
    }
    this.changed();
  }

  newConversation() {
    this.conversationId = null;
    this.turns = [];
    this.changed();
  }

  async open(id: string) {
    try {
      this.turns = turnsOf(await this.api.conversationMessages(id));
      this.conversationId = id;
      this.error = '';
    } catch (e) {
      this.error = errorText(e);
    }
    this.changed();
  }

  async remove(id: string, connectionId: string | null, database: string | null) {
    try {
      await this.api.deleteConversation(id);
      if (this.conversationId === id) this.newConversation();
    } catch (e) {
      this.error = errorText(e);
    }
    await this.loadConversations(connectionId, database);
  }

  /// Listens to the stream before sending, folds its events into the last turn, and
  /// shows the stored answer (with each result's verdict) once it is done.
  async send(message: string, target: ChatTarget) {
    const text = message.trim();
    if (!text || this.busy) return;
    const streamId = newStreamId();
    this.streamId = streamId;
    this.error = '';
    this.turns = [...this.turns, { role: 'user', text, tools: [] }, { role: 'assistant', text: '', tools: [], streaming: true }];
    const answerAt = this.turns.length - 1;
    const update = (t: Turn) => {
      this.turns = this.turns.map((x, i) => (i === answerAt ? t : x));
      this.changed();
    };
    const unlisten = this.bridge.listen<AssistantStreamEvent>(ASSISTANT_STREAM_EVENT + streamId, (e) => update(foldEvent(this.turns[answerAt], e.payload)));
    this.changed();
    const request: ChatRequest = { stream_id: streamId, provider_type: target.providerType, model: target.model, message: text };
    if (this.conversationId) request.conversation_id = this.conversationId;
    if (target.providerConfigId) request.provider_config_id = target.providerConfigId;
    if (target.connectionId) request.connection_id = target.connectionId;
    if (target.connectionId && target.database) request.database = target.database;
    try {
      const r = await this.api.chatSend(request);
      this.conversationId = r.conversation_id;
      try {
        // No event carries the results: the stored answer has them.
        const stored = turnsOf(await this.api.conversationMessages(r.conversation_id));
        const last = stored[stored.length - 1];
        if (last && last.role === 'assistant') update({ ...last, stopped: this.turns[answerAt].stopped });
      } catch (e) {
        this.error = errorText(e);
      }
    } catch (e) {
      const current = this.turns[answerAt];
      update({ ...current, streaming: false, error: current.error ?? errorText(e) });
    } finally {
      unlisten();
      this.streamId = null;
      const t = this.turns[answerAt];
      if (t?.streaming) update({ ...t, streaming: false });
      this.changed();
    }
    await this.loadConversations(target.connectionId, target.database);
  }

  async stop() {
    if (!this.streamId) return;
    try {
      await this.api.cancelChat(this.streamId);
    } catch (e) {
      this.error = errorText(e);
      this.changed();
    }
  }

  /// The proposed write goes to a new editor tab of the connection; nothing runs here.
  approve(card: ToolCard, connectionId: string | null, database: string | null) {
    if (card.verdict?.kind !== 'proposed') return;
    this.openEditor(connectionId, card.verdict.statement, database);
    this.answer(card, { approved: true });
  }

  refuse(card: ToolCard) { this.answer(card, { dismissed: true }); }

  private answer(card: ToolCard, how: Pick<ToolCard, 'approved' | 'dismissed'>) {
    this.turns = this.turns.map((t) => ({ ...t, tools: t.tools.map((c) => (c.id === card.id ? { ...c, ...how } : c)) }));
    this.changed();
  }
}
