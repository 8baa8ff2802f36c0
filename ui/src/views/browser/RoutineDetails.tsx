// A function's or procedure's definition, as the engine gives it back.
import { useEffect, useState } from 'preact/hooks';
import type { EngineType, TableSummary } from '../../client/api';
import { errorText } from '../../client/bridge';
import { Dialog } from '../../shared/dialogs/Dialog';
import type { AppState } from '../../app/state';
import { routineLabel, routineRef } from './routines';

export function RoutineDetails(props: { state: AppState; connectionId: string; engine: EngineType; database: string; routine: TableSummary; onClose: () => void }) {
  const { state, connectionId, database, routine } = props;
  const [ddl, setDdl] = useState<{ text: string; ok: boolean } | null>(null);
  useEffect(() => {
    state.api.routineDdl(connectionId, database, routineRef(routine, props.engine)).then(
      (text) => setDdl({ text, ok: true }),
      (e) => setDdl({ text: errorText(e), ok: false }),
    );
  }, []);
  const openInEditor = () => {
    if (!ddl?.ok) return;
    void state.openEditor(connectionId, ddl.text);
    props.onClose();
  };
  const title = `${routine.schema ? routine.schema + '.' : ''}${routineLabel(routine)} (${routine.type.toLowerCase()})`;
  return (
    <Dialog title={title} onClose={props.onClose} wide>
      <h3>Definition</h3>
      {!ddl ? <p class="muted">Loading…</p> : ddl.ok ? <pre class="ddl routine-ddl">{ddl.text}</pre> : <p class="error" role="alert">{ddl.text}</p>}
      <div class="buttons">
        <span class="spacer" />
        <button disabled={!ddl?.ok} onClick={openInEditor}>Open in a query tab</button>
        <button onClick={props.onClose}>Close</button>
      </div>
    </Dialog>
  );
}
