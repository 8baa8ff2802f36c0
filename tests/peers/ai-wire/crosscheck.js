'use strict';
// Replays one transcript through a provider's official client against the
// scripted peer and prints what that client made of it, in one normalised form:
// {text, tool_calls: [{id, name, input}], usage, stop_reason, request: {path, query, body}}.
// Usage: node crosscheck.js <openai|anthropic|google|ollama> <transcript> <peer url>
const fs = require('fs');

const [kind, transcript, url] = process.argv.slice(2);

async function script(responses) {
  const r = await fetch(url + '/__script', { method: 'POST', body: JSON.stringify({ responses }) });
  if (!r.ok) throw new Error('script failed');
}
async function lastRequest() {
  const list = await (await fetch(url + '/__requests')).json();
  const req = list[list.length - 1];
  let body = null;
  try { body = JSON.parse(req.body); } catch (e) { /* not JSON */ }
  return { path: req.path, query: req.query, body };
}

const messages = [{ role: 'user', content: 'Which tables are there?' }];
const tool = { name: 'list_tables', description: 'List the tables', parameters: { type: 'object', properties: {} } };

async function openai() {
  const { default: OpenAI } = require('openai');
  const client = new OpenAI({ apiKey: 'k', baseURL: url + '/v1', maxRetries: 0 });
  const out = { text: '', calls: new Map(), usage: null, stop_reason: null };
  const stream = await client.chat.completions.create({
    model: 'gpt-x', messages, stream: true,
    tools: [{ type: 'function', function: tool }],
  });
  for await (const chunk of stream) {
    if (chunk.usage) out.usage = { prompt_tokens: chunk.usage.prompt_tokens, completion_tokens: chunk.usage.completion_tokens, total_tokens: chunk.usage.total_tokens };
    const choice = (chunk.choices || [])[0];
    if (!choice) continue;
    if (choice.delta && choice.delta.content) out.text += choice.delta.content;
    for (const tc of (choice.delta && choice.delta.tool_calls) || []) {
      const c = out.calls.get(tc.index) || { id: '', name: '', args: '' };
      if (tc.id && !c.id) c.id = tc.id;
      if (tc.function && tc.function.name && !c.name) c.name = tc.function.name;
      if (tc.function && tc.function.arguments) c.args += tc.function.arguments;
      out.calls.set(tc.index, c);
    }
    if (choice.finish_reason) {
      out.stop_reason = { stop: 'end_turn', length: 'max_tokens', tool_calls: 'tool_use', function_call: 'tool_use' }[choice.finish_reason] || null;
    }
  }
  const tool_calls = [...out.calls.entries()].sort((a, b) => a[0] - b[0]).map(([, c]) => ({ id: c.id, name: c.name, input: parse(c.args) }));
  return { text: out.text, tool_calls, usage: out.usage, stop_reason: out.stop_reason };
}

async function anthropic() {
  const { default: Anthropic } = require('@anthropic-ai/sdk');
  const client = new Anthropic({ apiKey: 'k', baseURL: url, maxRetries: 0 });
  const stream = await client.messages.create({
    model: 'claude-x', max_tokens: 2048, messages, stream: true,
    tools: [{ name: tool.name, description: tool.description, input_schema: tool.parameters }],
  });
  const out = { text: '', tool_calls: [], usage: null, stop_reason: null };
  const pending = new Map();
  let input = 0, output = 0;
  for await (const ev of stream) {
    if (ev.type === 'message_start') { input = ev.message.usage.input_tokens; output = ev.message.usage.output_tokens; }
    else if (ev.type === 'content_block_start' && ev.content_block.type === 'tool_use') pending.set(ev.index, { id: ev.content_block.id, name: ev.content_block.name, args: '' });
    else if (ev.type === 'content_block_delta' && ev.delta.type === 'text_delta') out.text += ev.delta.text;
    else if (ev.type === 'content_block_delta' && ev.delta.type === 'input_json_delta') pending.get(ev.index).args += ev.delta.partial_json;
    else if (ev.type === 'content_block_stop' && pending.has(ev.index)) { const c = pending.get(ev.index); out.tool_calls.push({ id: c.id, name: c.name, input: parse(c.args) }); pending.delete(ev.index); }
    else if (ev.type === 'message_delta') { if (ev.usage && ev.usage.output_tokens !== undefined) output = ev.usage.output_tokens; out.stop_reason = ev.delta.stop_reason; }
  }
  out.usage = { prompt_tokens: input, completion_tokens: output, total_tokens: input + output };
  return out;
}

async function google() {
  const { GoogleGenAI } = require('@google/genai');
  const ai = new GoogleGenAI({ apiKey: 'k', httpOptions: { baseUrl: url } });
  const stream = await ai.models.generateContentStream({
    model: 'gemini-x', contents: 'Which tables are there?',
    config: { tools: [{ functionDeclarations: [tool] }] },
  });
  const out = { text: '', tool_calls: [], usage: null, stop_reason: null };
  let finish = null, sawCall = false;
  for await (const chunk of stream) {
    const cand = (chunk.candidates || [])[0];
    for (const part of (cand && cand.content && cand.content.parts) || []) {
      if (part.text) out.text += part.text;
      if (part.functionCall) { sawCall = true; out.tool_calls.push({ id: part.functionCall.id || null, name: part.functionCall.name || '', input: part.functionCall.args || {} }); }
    }
    if (cand && cand.finishReason) finish = cand.finishReason;
    if (chunk.usageMetadata) out.usage = { prompt_tokens: chunk.usageMetadata.promptTokenCount || 0, completion_tokens: chunk.usageMetadata.candidatesTokenCount || 0, total_tokens: chunk.usageMetadata.totalTokenCount || 0 };
  }
  out.stop_reason = sawCall ? 'tool_use' : finish === null ? null : finish === 'MAX_TOKENS' ? 'max_tokens' : 'end_turn';
  return out;
}

async function ollama() {
  const { Ollama } = require('ollama');
  const client = new Ollama({ host: url });
  const stream = await client.chat({ model: 'llama-x', messages, stream: true, tools: [{ type: 'function', function: tool }] });
  const out = { text: '', tool_calls: [], usage: null, stop_reason: 'end_turn' };
  for await (const part of stream) {
    if (part.message && part.message.content) out.text += part.message.content;
    for (const tc of (part.message && part.message.tool_calls) || []) {
      if (!tc.function || !tc.function.name) continue;
      out.tool_calls.push({ id: tc.id || null, name: tc.function.name, input: tc.function.arguments || {} });
      out.stop_reason = 'tool_use';
    }
    if (part.done) {
      const p = part.prompt_eval_count || 0, e = part.eval_count || 0;
      if (p || e) out.usage = { prompt_tokens: p, completion_tokens: e, total_tokens: p + e };
      break;
    }
  }
  return out;
}

function parse(text) {
  try { return text ? JSON.parse(text) : {}; } catch (e) { return {}; }
}

(async () => {
  const contentType = kind === 'ollama' ? 'application/x-ndjson' : 'text/event-stream';
  await script([{ status: 200, headers: [['Content-Type', contentType]], body_file: transcript, framing: 'chunked' }]);
  const run = { openai, anthropic, google, ollama }[kind];
  const started = process.hrtime.bigint();
  const result = await run();
  result.elapsed_ms = Number(process.hrtime.bigint() - started) / 1e6;
  result.request = await lastRequest();
  process.stdout.write(JSON.stringify(result) + '\n');
})().catch((e) => { process.stderr.write(String(e && e.stack || e) + '\n'); process.exit(1); });
