// The headings of a database's object list: the engine's own word for its kinds.
import type { EngineType } from '../../client/api';

/// "tables", "views", "public · tables"; MongoDB's tables are collections.
export function kindHeading(schema: string | null | undefined, kind: string, engine: EngineType): string {
  const word = engine === 'mongodb' && kind === 'table' ? 'collection' : kind;
  return (schema ? schema + ' · ' : '') + word + 's';
}
