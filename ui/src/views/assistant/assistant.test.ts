import { describe, expect, it } from 'vitest';
import { Api, ASSISTANT_STREAM_EVENT } from '../../client/api';
import type { AiMessage, AssistantStreamEvent, ChatRequest } from '../../client/api';
import { ScriptedBridge } from '../../client/testing/scripted';
import { BLOCKED_PREFIX, CONFIRMATION_PREFIX, ChatModel, Turn, cardStatement, foldEvent, newStreamId, turnsOf, verdictOf } from './chat';
import { ProviderSettingsModel, emptyForm, formData, formOf, signInWithGitHub } from './providers';

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const fresh = (): Turn => ({ role: 'assistant', text: '', tools: [], streaming: true });
const fold = (events: AssistantStreamEvent[]) => events.reduce(foldEvent, fresh());

describe('stream events folded into the answer', () => {
  it('appends deltas and keeps one card per tool call, in order, with its arguments', () => {
    const t = fold([
      { type: 'delta', content: 'Let me ' },
      { type: 'delta', content: 'look.' },
      { type: 'tool_use_start', id: 'a', name: 'list_tables' },
      { type: 'tool_use_start', id: 'b', name: 'execute_statement' },
      { type: 'tool_use_input_delta', id: 'b', partial_json: '{"statement":"SEL' },
      { type: 'tool_use_input_delta', id: 'b', partial_json: 'ECT 1"}' },
      { type: 'tool_use_complete', id: 'a', name: 'list_tables', input: {} },
      { type: 'tool_use_start', id: 'a', name: 'list_tables' },
      { type: 'tool_use_complete', id: 'b', name: 'execute_statement', input: { statement: 'SELECT 1' } },
      { type: 'delta', content: ' Done.' },
    ]);
    expect(t.text).toBe('Let me look. Done.');
    expect(t.tools.map((c) => [c.id, c.name, c.complete])).toEqual([['a', 'list_tables', true], ['b', 'execute_statement', true]]);
    expect(cardStatement(t.tools[1])).toBe('SELECT 1');
    expect(t.parts).toEqual([{ kind: 'text', text: 'Let me look.' }, { kind: 'tool', id: 'a' }, { kind: 'tool', id: 'b' }, { kind: 'text', text: ' Done.' }]);
    expect(t.streaming).toBe(true);
    const partial = fold([{ type: 'tool_use_start', id: 'x', name: 'execute_statement' }, { type: 'tool_use_input_delta', id: 'x', partial_json: '{"state' }]);
    expect(cardStatement(partial.tools[0])).toBe('{"state');
  });

  it('ends on done, marks a cancelled run as stopped, and shows an error as its text', () => {
    const done = fold([{ type: 'delta', content: 'A' }, { type: 'done', message_id: 'm', usage: null, stop_reason: 'end_turn' }]);
    expect([done.streaming, done.stopped, done.error]).toEqual([false, false, undefined]);
    const stopped = fold([{ type: 'delta', content: 'part' }, { type: 'done', message_id: 'm', usage: null, stop_reason: 'cancelled' }]);
    expect([stopped.text, stopped.streaming, stopped.stopped]).toEqual(['part', false, true]);
    const failed = fold([{ type: 'error', message: '[AI_005] Stream request failed: 500' }]);
    expect([failed.streaming, failed.error]).toEqual([false, '[AI_005] Stream request failed: 500']);
  });
});

describe('verdicts of tool results', () => {
  const cases: Array<[string, Parameters<typeof verdictOf>, unknown]> = [
    ['rows with their count and columns',
      [{ kind: 'json', json: { columns: ['id', 'name'], rows: [[1, 'a'], [2, 'b']], row_count: 2 } }, false, 'SELECT 1'],
      { kind: 'rows', rowCount: 2, columns: ['id', 'name'] }],
    ['rows counted when no count is given',
      [{ kind: 'json', json: { rows: [[1]] } }, false, ''], { kind: 'rows', rowCount: 1, columns: [] }],
    ['a proposed write keeps its statement',
      [{ kind: 'text', text: CONFIRMATION_PREFIX + 'UPDATE changes rows\nPropose the statement as text in your reply; the user will run it via the UI.' }, true, 'UPDATE t SET a = 1'],
      { kind: 'proposed', statement: 'UPDATE t SET a = 1', reason: 'UPDATE changes rows' }],
    ['a proposed write without the advice meant for the model',
      [{ kind: 'text', text: CONFIRMATION_PREFIX + 'Write statement (DML). Propose as text - user will confirm and run via UI.\nPropose the statement as text in your reply; the user will run it via the UI.' }, true, 'UPDATE t SET a = 1'],
      { kind: 'proposed', statement: 'UPDATE t SET a = 1', reason: 'Write statement (DML).' }],
    ['a CTE write, its advice after a dash',
      [{ kind: 'text', text: CONFIRMATION_PREFIX + 'CTE contains or drives a write (INSERT/UPDATE/DELETE). Propose as text \u2014 user will confirm and run via UI.' }, true, 'WITH x AS (DELETE FROM t) SELECT 1'],
      { kind: 'proposed', statement: 'WITH x AS (DELETE FROM t) SELECT 1', reason: 'CTE contains or drives a write (INSERT/UPDATE/DELETE).' }],
    ['a blocked sequence advance', [{ kind: 'text', text: BLOCKED_PREFIX + "'NEXT VALUE FOR' advances a sequence. Blocked." }, true, 'SELECT NEXT VALUE FOR s'],
      { kind: 'blocked', reason: "'NEXT VALUE FOR' advances a sequence." }],
    ['a blocked read', [{ kind: 'text', text: BLOCKED_PREFIX + 'function pg_sleep is not allowed' }, true, 'SELECT pg_sleep(9)'],
      { kind: 'blocked', reason: 'function pg_sleep is not allowed' }],
    ['another failure', [{ kind: 'text', text: 'Execution failed [QUERY_001]: no such table: x' }, true, 'SELECT * FROM x'],
      { kind: 'error', text: 'Execution failed [QUERY_001]: no such table: x' }],
    ['a confirmation text that is not an error is no proposal', [{ kind: 'text', text: CONFIRMATION_PREFIX + 'x' }, false, 'DELETE'],
      { kind: 'result', text: CONFIRMATION_PREFIX + 'x' }],
    ['other answers', [{ kind: 'json', json: { tables: ['a'] } }, false, ''], { kind: 'result', text: '{"tables":["a"]}' }],
  ];
  it.each(cases)('%s', (_, args, expected) => expect(verdictOf(...args)).toEqual(expected));

  it('stored answers become turns whose cards carry their verdicts', () => {
    const messages: AiMessage[] = [
      { id: 'u', conversation_id: 'c', role: 'user', content: 'Fix the price', created_at: '' },
      { id: 'a', conversation_id: 'c', role: 'assistant', content: 'Looking\n\nPropose', created_at: '', blocks: [
        { kind: 'text', text: 'Looking' },
        { kind: 'tool_use', tool_use: { id: 't1', name: 'execute_statement', input: { statement: 'SELECT price FROM items' } } },
        { kind: 'tool_result', tool_result: { tool_use_id: 't1', content: { kind: 'json', json: { columns: ['price'], rows: [[3]], row_count: 1 } }, is_error: false } },
        { kind: 'tool_use', tool_use: { id: 't2', name: 'execute_statement', input: { statement: 'UPDATE items SET price = 4' } } },
        { kind: 'tool_result', tool_result: { tool_use_id: 't2', content: { kind: 'text', text: CONFIRMATION_PREFIX + 'writes\nPropose…' }, is_error: true } },
        { kind: 'text', text: 'Propose' },
      ] },
      { id: 'p', conversation_id: 'c', role: 'assistant', content: 'plain answer', created_at: '' },
    ];
    const turns = turnsOf(messages);
    expect(turns.map((t) => [t.role, t.text])).toEqual([['user', 'Fix the price'], ['assistant', 'Looking\n\nPropose'], ['assistant', 'plain answer']]);
    expect(turns[1].tools.map((c) => c.verdict?.kind)).toEqual(['rows', 'proposed']);
    expect(turns[1].tools[1].verdict).toEqual({ kind: 'proposed', statement: 'UPDATE items SET price = 4', reason: 'writes' });
    expect(turns[1].parts).toEqual([{ kind: 'text', text: 'Looking' }, { kind: 'tool', id: 't1' }, { kind: 'tool', id: 't2' }, { kind: 'text', text: 'Propose' }]);
  });
});

describe('provider settings form', () => {
  it('sends the key only when one is typed, and only the fields the kind shows', () => {
    const edited = { ...formOf({ id: 'x', provider_type: 'openai', display_name: 'Work', api_key: '', base_url: 'http://h/v1', default_model: 'gpt',
      custom_headers: {}, models: ['a', 'b'], is_connected: true, created_at: '', updated_at: '', api_key_fingerprint: 'abcd' }) };
    expect(formData(edited)).toEqual({ provider_type: 'openai', id: 'x', display_name: 'Work', base_url: 'http://h/v1', default_model: 'gpt', models: ['a', 'b'] });
    expect(formData({ ...edited, apiKey: '   ' })).not.toHaveProperty('api_key');
    expect(formData({ ...edited, apiKey: ' sk-new ' }).api_key).toBe('sk-new');
    const gemini = { ...emptyForm('google_ai'), apiKey: 'AIza1', baseUrl: 'http://ignored', headers: [{ name: 'X', value: 'y' }] };
    expect(formData(gemini)).toEqual({ provider_type: 'google_ai', display_name: '', api_key: 'AIza1', default_model: '', models: [] });
    const ollama = { ...emptyForm('ollama'), apiKey: 'never sent' };
    expect(formData(ollama)).not.toHaveProperty('api_key');
    const custom = { ...emptyForm('custom'), models: 'm1, m2\n\nm3', headers: [{ name: ' X-Token ', value: ' v ' }, { name: ' ', value: 'dropped' }] };
    expect(formData(custom)).toMatchObject({ custom_headers: { 'X-Token': ' v ' }, models: ['m1', 'm2', 'm3'], base_url: '' });
  });

  it('saves with its test result, and lists models by the configuration id', async () => {
    const bridge = new ScriptedBridge()
      .on('assistant_provider_configs_list', () => [])
      .on('assistant_provider_configs_create', () => ({ config: { id: 'n', provider_type: 'openai', display_name: '', models: [] }, test_result: { success: false, response_time_ms: 0, error: 'No response within 15 seconds' } }))
      .on('assistant_provider_models_list', () => ['m']);
    const model = new ProviderSettingsModel(new Api(bridge), () => {});
    const r = await model.save({ ...emptyForm('openai'), apiKey: 'sk-1' });
    expect(r).toMatchObject({ ok: true, test: { success: false, error: 'No response within 15 seconds' } });
    expect(bridge.called('assistant_provider_configs_create')[0].args).toEqual({ data: { provider_type: 'openai', display_name: '', api_key: 'sk-1', base_url: '', default_model: '', models: [] } });
    expect(await model.models({ id: 'n', provider_type: 'openai' } as never)).toEqual(['m']);
    expect(bridge.called('assistant_provider_models_list')[0].args).toEqual({ providerType: 'openai', providerConfigId: 'n' });
    bridge.on('assistant_provider_configs_create', () => { throw { code: 'AI_011', message: 'This is an Anthropic key (starts with sk-ant-). Paste it under Anthropic instead.' }; });
    expect(await model.save({ ...emptyForm('openai'), apiKey: 'sk-ant-1' })).toEqual({ ok: false, error: 'This is an Anthropic key (starts with sk-ant-). Paste it under Anthropic instead.' });
  });
  it('signs in to GitHub by the device code and hands back the token', async () => {
    const start = { device_code: 'dc', user_code: 'AB-CD', verification_uri: 'https://github.example/login/device', expires_in: 900, interval: 5 };
    const bridge = new ScriptedBridge()
      .on('assistant_copilot_start_device_flow', () => start)
      .on('assistant_copilot_poll_authorization', () => 'gho_token');
    const shown: unknown[] = [];
    expect(await signInWithGitHub(new Api(bridge), (s) => shown.push(s))).toBe('gho_token');
    expect(shown).toEqual([start]);
    expect(bridge.called('assistant_copilot_poll_authorization')[0].args).toEqual({ deviceCode: 'dc', intervalSecs: 5 });
  });
});

describe('the chat', () => {
  function setup(stored: AiMessage[] = []) {
    const bridge = new ScriptedBridge();
    const opened: Array<[string | null, string, string | null]> = [];
    const chat = new ChatModel(new Api(bridge), bridge, () => {}, (c, text, db) => opened.push([c, text, db]));
    bridge
      .on('assistant_conversations_list', () => [])
      .on('assistant_conversations_messages_list', () => stored)
      .on('assistant_streams_cancel', () => true)
      .on('assistant_conversations_delete', () => null);
    return { bridge, chat, opened };
  }
  const target = { providerType: 'openai' as const, providerConfigId: 'cfg', model: 'gpt-x', connectionId: 'conn', database: 'main' };

  it('subscribes before sending, streams into the answer, then shows the stored verdicts', async () => {
    const stored: AiMessage[] = [
      { id: 'u', conversation_id: 'c1', role: 'user', content: 'hi', created_at: '' },
      { id: 'a', conversation_id: 'c1', role: 'assistant', content: 'ok', created_at: '', blocks: [
        { kind: 'tool_use', tool_use: { id: 't', name: 'execute_statement', input: { statement: 'DELETE FROM t' } } },
        { kind: 'tool_result', tool_result: { tool_use_id: 't', content: { kind: 'text', text: CONFIRMATION_PREFIX + 'deletes' }, is_error: true } },
        { kind: 'text', text: 'ok' }] },
    ];
    const { bridge, chat, opened } = setup(stored);
    let release!: () => void;
    const seen: string[] = [];
    bridge.on('assistant_chat_send', async (args) => {
      const request = args.request as ChatRequest;
      const name = ASSISTANT_STREAM_EVENT + request.stream_id;
      bridge.emit(name, { type: 'delta', content: 'o' });
      seen.push(chat.turns[1].text);
      bridge.emit(name, { type: 'tool_use_start', id: 't', name: 'execute_statement' });
      await new Promise<void>((r) => { release = r; });
      bridge.emit(name, { type: 'done', message_id: 'a', usage: null, stop_reason: 'end_turn' });
      return { conversation_id: 'c1', message_id: 'a', content: 'ok', model: 'gpt-x', usage: null };
    });
    const sent = chat.send('  hi  ', target);
    await flush();
    expect(seen).toEqual(['o']);  // the listener was there before the first event
    expect(chat.busy).toBe(true);
    expect(chat.turns[1].tools.map((c) => c.name)).toEqual(['execute_statement']);
    const request = bridge.called('assistant_chat_send')[0].args.request as ChatRequest;
    expect(request).toEqual({ stream_id: request.stream_id, provider_type: 'openai', model: 'gpt-x', message: 'hi', provider_config_id: 'cfg', connection_id: 'conn', database: 'main' });
    expect(request.stream_id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    release();
    await sent;
    expect(chat.busy).toBe(false);
    expect(chat.conversationId).toBe('c1');
    const card = chat.turns[1].tools[0];
    expect(card.verdict).toEqual({ kind: 'proposed', statement: 'DELETE FROM t', reason: 'deletes' });

    // Approve opens the write in an editor tab of the chat's connection; nothing is run here.
    chat.approve(card, 'conn', 'main');
    expect(opened).toEqual([['conn', 'DELETE FROM t', 'main']]);
    expect(chat.turns[1].tools[0].approved).toBe(true);
    expect(bridge.calls.map((c) => c.cmd)).not.toContain('db_queries_execute');

    // The next message continues the conversation.
    bridge.on('assistant_chat_send', () => ({ conversation_id: 'c1', message_id: 'b', content: '', model: 'gpt-x', usage: null }));
    await chat.send('more', { ...target, connectionId: null });
    const second = bridge.called('assistant_chat_send')[1].args.request as ChatRequest;
    expect(second.conversation_id).toBe('c1');
    expect(second).not.toHaveProperty('connection_id');
    expect(second).not.toHaveProperty('database');
    expect(second.stream_id).not.toBe(request.stream_id);
  });

  it('refuses a proposal without opening anything, stops by the stream id, and shows a failure once', async () => {
    const { bridge, chat, opened } = setup();
    chat.turns = [{ role: 'assistant', text: '', tools: [{ id: 't', name: 'execute_statement', inputText: '', complete: true, verdict: { kind: 'proposed', statement: 'DROP TABLE x', reason: 'r' } }] }];
    chat.refuse(chat.turns[0].tools[0]);
    expect(opened).toEqual([]);
    expect(chat.turns[0].tools[0].dismissed).toBe(true);
    chat.turns = [];

    bridge.on('assistant_chat_send', async (args) => {
      const name = ASSISTANT_STREAM_EVENT + (args.request as ChatRequest).stream_id;
      await flush();
      bridge.emit(name, { type: 'error', message: '[AI_005] Stream request failed: 500 boom' });
      throw { code: 'AI_005', message: 'Stream request failed: 500 boom' };
    });
    const sent = chat.send('q', target);
    await chat.stop();
    expect(bridge.called('assistant_streams_cancel')[0].args).toEqual({ streamId: (bridge.called('assistant_chat_send')[0].args.request as ChatRequest).stream_id });
    await sent;
    expect(chat.turns[1]).toMatchObject({ streaming: false, error: '[AI_005] Stream request failed: 500 boom' });
    // The listener is gone once the call ended.
    bridge.emit(ASSISTANT_STREAM_EVENT + (bridge.called('assistant_chat_send')[0].args.request as ChatRequest).stream_id, { type: 'delta', content: 'late' });
    expect(chat.turns[1].text).toBe('');
  });

  it('lists conversations with the filter keys that are set', async () => {
    const { bridge, chat } = setup();
    await chat.loadConversations('conn', 'main');
    await chat.loadConversations('conn', null);
    await chat.loadConversations(null, 'main');
    await chat.remove('c9', 'conn', 'main');
    expect(bridge.called('assistant_conversations_list').map((c) => c.args)).toEqual([
      { connectionId: 'conn', database: 'main' }, { connectionId: 'conn' }, {}, { connectionId: 'conn', database: 'main' },
    ]);
    expect(bridge.called('assistant_conversations_delete')[0].args).toEqual({ conversationId: 'c9' });
    expect(new Set(Array.from({ length: 50 }, newStreamId)).size).toBe(50);
  });
});
