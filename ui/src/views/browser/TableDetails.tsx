// A table's information: columns, indexes, keys and its DDL.
import { useEffect, useState } from 'preact/hooks';
import type { EngineType, TableStructure, TableSummary } from '../../client/api';
import { CommandError, errorText } from '../../client/bridge';
import { Dialog } from '../../shared/dialogs/Dialog';
import type { AppState } from '../../app/state';
import { loadTableDetails } from './details';
import { DocumentStructure, indexKeys } from '../mongodb/documents';

export function TableDetails(props: { state: AppState; connectionId: string; engine: EngineType; database: string; table: TableSummary; onClose: () => void }) {
  const { state, connectionId, database, table } = props;
  const [structure, setStructure] = useState<TableStructure | string | null>(null);
  const [ddl, setDdl] = useState<string | null>(null);
  const [stats, setStats] = useState<string | null>(null);
  useEffect(() => {
    if (table.type.toLowerCase() === 'table') {
      state.api.tableStatistics(connectionId, database, table.name).then(
        (v) => setStats(JSON.stringify(v, null, 2)),
        (e) => setStats(statisticsText(e)),
      );
    }
    const details = loadTableDetails(state.api, connectionId, database, table, props.engine);
    details.structure.then(setStructure, (e) => setStructure(errorText(e)));
    details.ddl.then(setDdl, (e) => setDdl('-- ' + errorText(e)));
  }, []);
  const isDocument = typeof structure === 'object' && structure?.type === 'Document';
  const s = typeof structure === 'object' && structure && !isDocument ? structure.data : null;
  return (
    <Dialog title={`${table.name} (${table.type.toLowerCase()})`} onClose={props.onClose} wide>
      {typeof structure === 'string' && <p class="error">{structure}</p>}
      {!structure && <p class="muted">Loading…</p>}
      {isDocument && <CollectionStructure structure={(structure as TableStructure).data as unknown as DocumentStructure} />}
      {s && (
        <>
          <h3>Columns</h3>
          <table class="plain">
            <thead><tr><th>Name</th><th>Type</th><th>Null</th><th>Default</th><th>Key</th></tr></thead>
            <tbody>
              {s.columns.map((c) => (
                <tr key={c.name}>
                  <td>{c.name}</td><td>{c.dataType}</td><td>{c.nullable ? 'yes' : 'no'}</td><td>{c.defaultValue ?? ''}</td>
                  <td>{[c.isPrimaryKey && 'primary', c.isUnique && 'unique', c.isForeignKey && 'foreign'].filter(Boolean).join(', ')}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <h3>Indexes</h3>
          {s.indexes.length === 0 ? <p class="muted">None</p> : (
            <table class="plain">
              <thead><tr><th>Name</th><th>Columns</th><th>Unique</th><th>Type</th></tr></thead>
              <tbody>{s.indexes.map((i) => <tr key={i.name}><td>{i.name}</td><td>{i.columns.join(', ')}</td><td>{i.isUnique ? 'yes' : 'no'}</td><td>{i.indexType ?? ''}</td></tr>)}</tbody>
            </table>
          )}
          <h3>Foreign keys</h3>
          {s.foreignKeys.length === 0 ? <p class="muted">None</p> : (
            <table class="plain">
              <thead><tr><th>Name</th><th>Columns</th><th>References</th></tr></thead>
              <tbody>{s.foreignKeys.map((f) => <tr key={f.name}><td>{f.name}</td><td>{f.columns.join(', ')}</td><td>{f.referencedTable}({(f.referencedColumns ?? []).join(', ')})</td></tr>)}</tbody>
            </table>
          )}
        </>
      )}
      {stats !== null && <><h3>Statistics</h3><p class="muted table-statistics">{stats}</p></>}
      <h3>DDL</h3>
      <pre class="ddl">{ddl ?? 'Loading…'}</pre>
      <div class="buttons"><span class="spacer" /><button onClick={props.onClose}>Close</button></div>
    </Dialog>
  );
}

/// An engine that keeps no statistics the core can read answers RES_002: that is a fact
/// about the engine, not an error of this table.
export function statisticsText(e: unknown): string {
  return e instanceof CommandError && e.code === 'RES_002' ? 'Not available for this engine' : errorText(e);
}

/// A collection's sampled fields and its indexes.
function CollectionStructure(props: { structure: DocumentStructure }) {
  const { fields, indexes } = props.structure;
  return (
    <>
      <h3>Fields</h3>
      {fields.length === 0 ? <p class="muted">None sampled</p> : (
        <table class="plain" aria-label="Fields">
          <thead><tr><th>Field</th><th>Types</th><th>In documents</th><th>Indexed</th></tr></thead>
          <tbody>{fields.map((f) => <tr key={f.path}><td>{f.path}</td><td>{f.fieldTypes.join(', ')}</td><td>{Math.round(f.frequency * 100)} %</td><td>{f.isIndexed ? 'yes' : 'no'}</td></tr>)}</tbody>
        </table>
      )}
      <h3>Indexes</h3>
      {indexes.length === 0 ? <p class="muted">None</p> : (
        <table class="plain" aria-label="Indexes">
          <thead><tr><th>Name</th><th>Keys</th><th>Unique</th><th>Type</th></tr></thead>
          <tbody>{indexes.map((i) => <tr key={i.name} data-index={i.name}><td>{i.name}</td><td class="mono">{indexKeys(i.keys)}</td><td>{i.unique ? 'yes' : 'no'}</td><td>{i.indexType ?? ''}</td></tr>)}</tbody>
        </table>
      )}
    </>
  );
}
