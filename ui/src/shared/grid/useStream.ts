// A view's handle on one streamed run at a time: starting a new one cancels the old.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Api, ExecuteOptions } from '../../client/api';
import { RunningStream, startStream, StreamState } from '../../client/stream';

export function useStream(api: Api) {
  const [state, setState] = useState<StreamState | null>(null);
  const [version, setVersion] = useState(0);
  const running = useRef<RunningStream | null>(null);
  useEffect(() => () => { void running.current?.cancel().catch(() => {}); }, []);
  const start = (connectionId: string, query: string, options: Omit<ExecuteOptions, 'queryId'>) => {
    const previous = running.current;
    if (previous && previous.buffer.state.phase === 'running') void previous.cancel().catch(() => {});
    const run = startStream(api, connectionId, query, options, (s) => {
      if (running.current !== run) return;
      setState(s);
      setVersion((n) => n + 1);
    });
    running.current = run;
    setState(run.buffer.state);
    setVersion((n) => n + 1);
    return run;
  };
  const cancel = async () => {
    const run = running.current;
    if (run && run.buffer.state.phase === 'running') await run.cancel();
  };
  const clear = () => { running.current = null; setState(null); };
  return { state, version, start, cancel, clear, running };
}
