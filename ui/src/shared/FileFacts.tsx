// What a chosen file is, before it is read: whether it exists and how big it is.
import { useEffect, useState } from 'preact/hooks';
import type { Api } from '../client/api';
import { errorText } from '../client/bridge';
import { formatBytes } from './format';

export type FileFacts = { exists: false } | { exists: true; size: number } | { error: string };

export function useFileFacts(api: Api, path: string): FileFacts | null {
  const [facts, setFacts] = useState<FileFacts | null>(null);
  useEffect(() => {
    let live = true;
    setFacts(null);
    if (!path) return;
    api.filesExist([path]).then(async (found) => {
      if (!live) return;
      if (!found.includes(path)) { setFacts({ exists: false }); return; }
      const size = await api.fileSize(path);
      if (live) setFacts({ exists: true, size });
    }).catch((e) => { if (live) setFacts({ error: errorText(e) }); });
    return () => { live = false; };
  }, [path]);
  return facts;
}

export function FileFactsLine(props: { facts: FileFacts | null; kind?: string | null }) {
  const f = props.facts;
  if (!f) return null;
  if ('error' in f) return <div class="file-facts error">{f.error}</div>;
  if (!f.exists) return <div class="file-facts error" role="alert">No such file</div>;
  return <div class="file-facts muted">{props.kind ? `${props.kind}, ` : ''}{formatBytes(f.size)}{f.size === 0 ? ' (empty)' : ''}</div>;
}
