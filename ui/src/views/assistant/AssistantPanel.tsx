// The assistant beside the tabs: the provider and model, the connection and
// database the chat is about, that scope's conversations, and the chat itself with
// the answer streaming in and a card per tool call.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { AiProviderConfig } from '../../client/api';
import { errorText } from '../../client/bridge';
import { AppState, allConnections } from '../../app/state';
import { Dialog } from '../../shared/dialogs/Dialog';
import { statementView } from '../../shared/StatementText';
import { visibleText } from '../../shared/visible';
import { ChatModel, ToolCard, Turn, cardStatement, partsOf, verdictText } from './chat';
import { configLabel } from './providers';
import { ProviderSettings } from './ProviderSettings';

const models = new WeakMap<AppState, ChatModel>();
export function chatOf(state: AppState): ChatModel {
  let m = models.get(state);
  if (!m) {
    m = new ChatModel(state.api, state.api.bridge, () => state.changed(), (c, text, db) => void state.openEditor(c, text, db));
    models.set(state, m);
  }
  return m;
}

export function AssistantPanel(props: { state: AppState }) {
  const { state } = props;
  const chat = chatOf(state);
  const [configs, setConfigs] = useState<AiProviderConfig[]>([]);
  const [configId, setConfigId] = useState('');
  const [model, setModel] = useState('');
  const [connectionId, setConnectionId] = useState<string>(state.selectedConnection ?? '');
  const [databases, setDatabases] = useState<string[]>([]);
  const [database, setDatabase] = useState('');
  const [message, setMessage] = useState('');
  const [settings, setSettings] = useState(false);
  const [error, setError] = useState('');
  const end = useRef<HTMLDivElement>(null);

  const connected = allConnections(state.tree).filter((c) => state.stateOf(c.id) === 'connected');
  const config = configs.find((c) => c.id === configId) ?? null;
  const engine = allConnections(state.tree).find((c) => c.id === connectionId)?.type ?? null;

  const loadConfigs = async () => {
    try {
      const list = await state.api.providerConfigs();
      setConfigs(list);
      const keep = list.find((c) => c.id === configId) ?? list[0];
      if (keep) {
        setConfigId(keep.id);
        if (!model) setModel(keep.default_model || keep.models[0] || '');
      }
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => { void loadConfigs(); }, []);
  useEffect(() => {
    setDatabases([]);
    if (!connectionId || state.stateOf(connectionId) !== 'connected') return;
    state.api.databases(connectionId).then((d) => setDatabases(d), () => setDatabases([]));
  }, [connectionId, state.stateOf(connectionId)]);
  useEffect(() => { void chat.loadConversations(connectionId || null, database || null); }, [connectionId, database]);
  useEffect(() => { end.current?.scrollIntoView({ block: 'end' }); }, [chat.turns]);

  const send = () => {
    if (!config) { setError('Set up an AI provider first.'); return; }
    if (!model.trim()) { setError('Choose a model.'); return; }
    setError('');
    const text = message;
    setMessage('');
    void chat.send(text, { providerType: config.provider_type, providerConfigId: config.id, model: model.trim(), connectionId: connectionId || null, database: database || null });
  };

  return (
    <div class="assistant-panel">
      <div class="assistant-scope">
        <label>Provider{' '}
          <select name="assistantProvider" value={configId} onChange={(e) => {
            const id = (e.target as HTMLSelectElement).value;
            setConfigId(id);
            const c = configs.find((x) => x.id === id);
            if (c) setModel(c.default_model || c.models[0] || '');
          }}>
            {configs.length === 0 && <option value="">None set up</option>}
            {configs.map((c) => <option key={c.id} value={c.id}>{configLabel(c)}</option>)}
          </select>
        </label>
        <button class="icon" title="Provider settings" aria-label="Provider settings" onClick={() => setSettings(true)}>⚙</button>
        <label>Model{' '}
          <input name="assistantModel" list="assistant-models" value={model} onInput={(e) => setModel((e.target as HTMLInputElement).value)} />
          <datalist id="assistant-models">{config?.models.map((m) => <option key={m} value={m} />)}</datalist>
        </label>
        <label>Connection{' '}
          <select name="assistantConnection" value={connectionId} onChange={(e) => { setConnectionId((e.target as HTMLSelectElement).value); setDatabase(''); chat.newConversation(); }}>
            <option value="">None</option>
            {connected.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
          </select>
        </label>
        {databases.length > 0 && (
          <label>Database{' '}
            <select name="assistantDatabase" value={database} onChange={(e) => { setDatabase((e.target as HTMLSelectElement).value); chat.newConversation(); }}>
              <option value="">Default</option>
              {databases.map((d) => <option key={d} value={d}>{d}</option>)}
            </select>
          </label>
        )}
      </div>
      <section class="assistant-conversations" aria-label="Conversations">
        <div class="side-head-row">
          <strong>Conversations ({chat.conversations.length})</strong>
          <span class="spacer" />
          <button onClick={() => chat.newConversation()}>New conversation</button>
        </div>
        <ul>
          {chat.conversations.map((c) => (
            <li key={c.id} class={c.id === chat.conversationId ? 'current' : ''} data-conversation={c.id}>
              <button class="link" onClick={() => void chat.open(c.id)}>{c.title || '(untitled)'}</button>
              <span class="muted"> {new Date(c.updated_at).toLocaleString()}</span>
              <button class="icon" aria-label={`Delete conversation ${c.title}`} onClick={() => {
                if (confirm(`Delete the conversation "${c.title}"?`)) void chat.remove(c.id, connectionId || null, database || null);
              }}>✕</button>
            </li>
          ))}
        </ul>
      </section>
      <div class="assistant-chat" aria-label="Assistant chat" aria-live="polite">
        {chat.turns.map((t, i) => <TurnView key={i} turn={t} chat={chat} connectionId={connectionId || null} database={database || null} engine={engine} />)}
        <div ref={end} />
      </div>
      {(error || chat.error) && <p class="error" role="alert">{error || chat.error}</p>}
      <form class="assistant-input" onSubmit={(e) => { e.preventDefault(); send(); }}>
        <textarea name="assistantMessage" aria-label="Message to the assistant" rows={3} value={message}
          onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => { if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); send(); } }} />
        {chat.busy
          ? <button type="button" class="danger" onClick={() => void chat.stop()}>Stop</button>
          : <button type="submit" class="primary" disabled={!message.trim()}>Send</button>}
      </form>
      {settings && (
        <Dialog title="AI providers" wide onClose={() => { setSettings(false); void loadConfigs(); }}>
          <ProviderSettings state={state} onSaved={() => void loadConfigs()} />
          <div class="buttons"><span class="spacer" /><button onClick={() => { setSettings(false); void loadConfigs(); }}>Close</button></div>
        </Dialog>
      )}
    </div>
  );
}

function TurnView(props: { turn: Turn; chat: ChatModel; connectionId: string | null; database: string | null; engine: string | null }) {
  const { turn } = props;
  return (
    <div class={'turn ' + turn.role} data-role={turn.role}>
      {partsOf(turn).map((part, i) => {
        if (part.kind === 'text') return part.text ? <div key={i} class="turn-text">{part.text}</div> : null;
        const card = turn.tools.find((t) => t.id === part.id);
        return card ? <ToolCardView key={card.id} card={card} {...props} /> : null;
      })}
      {turn.streaming && <span class="muted">…</span>}
      {turn.stopped && <div class="muted">Stopped.</div>}
      {turn.error && <div class="error" role="alert">{turn.error}</div>}
    </div>
  );
}

function ToolCardView(props: { card: ToolCard; chat: ChatModel; connectionId: string | null; database: string | null; engine: string | null }) {
  const { card, chat } = props;
  const v = card.verdict;
  return (
    <div class={'tool-card' + (v ? ' ' + v.kind : '')} data-tool={card.name}>
      <div class="tool-name">{card.name}{!card.complete && ' …'}</div>
      <pre class="mono tool-input">{props.engine && card.name === 'execute_statement' ? statementView(cardStatement(card), props.engine) : visibleText(cardStatement(card))}</pre>
      {v && <div class="tool-verdict">{verdictText(v)}</div>}
      {v?.kind === 'proposed' && !card.dismissed && !card.approved && (
        <div class="buttons">
          <button class="primary" onClick={() => chat.approve(card, props.connectionId, props.database)}>Approve (open in an editor tab)</button>
          <button onClick={() => chat.refuse(card)}>Refuse</button>
        </div>
      )}
      {v?.kind === 'proposed' && card.approved && <div class="muted">Opened in an editor tab; nothing ran.</div>}
      {v?.kind === 'proposed' && card.dismissed && <div class="muted">Refused.</div>}
    </div>
  );
}
