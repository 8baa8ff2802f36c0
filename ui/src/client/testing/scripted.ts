// A bridge for the page's unit tests: each command answers from a script, every
// call is recorded, and tests push events and channel messages themselves.
import type { Bridge, BridgeEvent, ChannelHandle } from '../bridge';

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export class ScriptedBridge implements Bridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(e: BridgeEvent) => void>>();
  channels = new Map<string, (m: unknown) => void>();
  private next = 1;

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  async invoke<T>(cmd: string, args: unknown = {}): Promise<T> {
    // Arguments cross the bridge as JSON, channels included.
    const wire = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
    this.calls.push({ cmd, args: wire });
    const handler = this.handlers.get(cmd);
    if (!handler) throw `Command ${cmd} not found`;
    return (await handler(wire)) as T;
  }

  listen<T>(event: string, callback: (e: BridgeEvent<T>) => void): () => void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    const set = this.listeners.get(event)!;
    set.add(callback as (e: BridgeEvent) => void);
    return () => set.delete(callback as (e: BridgeEvent) => void);
  }

  channel<T>(onmessage: (message: T) => void, _options?: { text?: boolean }): ChannelHandle {
    const id = String(this.next++);
    this.channels.set(id, onmessage as (m: unknown) => void);
    return { id, toJSON: () => '__CHANNEL__:' + id, close: () => { this.channels.delete(id); } };
  }

  emit(event: string, payload: unknown) {
    for (const cb of this.listeners.get(event) ?? []) cb({ event, payload });
  }

  /// Sends to the channel named by a call's argument ("__CHANNEL__:<id>").
  send(channelArg: unknown, message: unknown): boolean {
    const id = String(channelArg).replace('__CHANNEL__:', '');
    const cb = this.channels.get(id);
    if (!cb) return false;
    cb(message);
    return true;
  }

  called(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}
