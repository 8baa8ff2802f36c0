// Statement batches of the metadata store's migrations, one constant per version.
// Released texts never change: a schema change is a new migration appended to the list.
#pragma once

namespace quorvelin::lib::migration_sql {

// v1
inline constexpr const char* kInitialSchema = R"sql(
CREATE TABLE IF NOT EXISTS connection_groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    color TEXT,
    icon TEXT,
    expanded INTEGER NOT NULL DEFAULT 0,
    parent_id TEXT,
    order_index INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (parent_id) REFERENCES connection_groups(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS connections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    database_type TEXT NOT NULL,
    config TEXT NOT NULL,
    group_id TEXT,
    color TEXT,
    icon TEXT,
    favorite INTEGER NOT NULL DEFAULT 0,
    last_connected TEXT,
    notes TEXT,
    status TEXT NOT NULL DEFAULT 'inactive',
    connection_state TEXT DEFAULT 'disconnected',
    error_message TEXT,
    order_index INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (group_id) REFERENCES connection_groups(id) ON DELETE SET NULL,
    UNIQUE(name)
);

CREATE TABLE IF NOT EXISTS query_folders (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    parent_id TEXT,
    connection_id TEXT,
    position INTEGER DEFAULT 0,
    expanded INTEGER DEFAULT 0,
    description TEXT,
    color TEXT,
    icon TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (parent_id) REFERENCES query_folders(id) ON DELETE CASCADE,
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS saved_queries (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    database TEXT,
    query TEXT NOT NULL,
    description TEXT,
    folder_id TEXT,
    position INTEGER,
    tags TEXT,
    last_executed_at TEXT,
    execution_count INTEGER,
    average_execution_time INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (folder_id) REFERENCES query_folders(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connection_id INTEGER NOT NULL,
    sql TEXT NOT NULL,
    status TEXT NOT NULL,
    duration_ms INTEGER NOT NULL,
    error_message TEXT,
    rows_affected INTEGER,
    executed_at TEXT NOT NULL,
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_connection_groups_parent_id ON connection_groups(parent_id);
CREATE INDEX IF NOT EXISTS idx_connections_group_id ON connections(group_id);
CREATE INDEX IF NOT EXISTS idx_connections_database_type ON connections(database_type);
CREATE INDEX IF NOT EXISTS idx_connections_favorite ON connections(favorite);
CREATE INDEX IF NOT EXISTS idx_query_folders_parent_id ON query_folders(parent_id);
CREATE INDEX IF NOT EXISTS idx_query_folders_connection_id ON query_folders(connection_id);
CREATE INDEX IF NOT EXISTS idx_saved_queries_folder_id ON saved_queries(folder_id);
CREATE INDEX IF NOT EXISTS idx_saved_queries_position ON saved_queries(position);
CREATE INDEX IF NOT EXISTS idx_history_connection_id ON history(connection_id);
CREATE INDEX IF NOT EXISTS idx_history_executed_at ON history(executed_at);
CREATE INDEX IF NOT EXISTS idx_history_status ON history(status);
)sql";

// v2
inline constexpr const char* kFixHistoryConnectionId = R"sql(
DROP INDEX IF EXISTS idx_history_connection_id;
DROP INDEX IF EXISTS idx_history_executed_at;
DROP INDEX IF EXISTS idx_history_status;

DROP TABLE IF EXISTS history_backup;
ALTER TABLE history RENAME TO history_backup;

CREATE TABLE history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connection_id TEXT NOT NULL,
    sql TEXT NOT NULL,
    status TEXT NOT NULL,
    duration_ms INTEGER NOT NULL,
    error_message TEXT,
    rows_affected INTEGER,
    executed_at TEXT NOT NULL,
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);

CREATE INDEX idx_history_connection_id ON history(connection_id);
CREATE INDEX idx_history_executed_at ON history(executed_at);
CREATE INDEX idx_history_status ON history(status);

INSERT INTO history (connection_id, sql, status, duration_ms, error_message, rows_affected, executed_at)
SELECT CAST(connection_id AS TEXT), sql, status, duration_ms, error_message, rows_affected, executed_at
FROM history_backup
WHERE id IS NOT NULL;

DROP TABLE history_backup;
)sql";

// v3
inline constexpr const char* kExecutionLog = R"sql(
CREATE TABLE IF NOT EXISTS execution_log (
    id TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL,
    statement TEXT NOT NULL,
    statement_type TEXT NOT NULL CHECK (statement_type IN ('QUERY', 'UPDATE', 'DDL', 'TRANSACTION', 'OTHER')),
    database TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_execution_log_connection_id ON execution_log(connection_id);
CREATE INDEX IF NOT EXISTS idx_execution_log_created_at ON execution_log(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_execution_log_statement_type ON execution_log(statement_type);

CREATE TRIGGER IF NOT EXISTS cleanup_old_execution_logs
AFTER INSERT ON execution_log
BEGIN
    DELETE FROM execution_log WHERE created_at < datetime('now', '-7 days');
END;
)sql";

// v4
inline constexpr const char* kCleanupAndErrorTracking = R"sql(
ALTER TABLE execution_log ADD COLUMN is_error INTEGER NOT NULL DEFAULT 0;

CREATE INDEX IF NOT EXISTS idx_execution_log_is_error ON execution_log(is_error);

CREATE TRIGGER IF NOT EXISTS cleanup_old_execution_logs
AFTER INSERT ON execution_log
BEGIN
    DELETE FROM execution_log WHERE created_at < datetime('now', '-7 days');
END;

CREATE TRIGGER IF NOT EXISTS cleanup_old_history
AFTER INSERT ON history
BEGIN
    DELETE FROM history WHERE executed_at < datetime('now', '-30 days');
END;

CREATE INDEX IF NOT EXISTS idx_history_executed_at ON history(executed_at DESC);
)sql";

// v5
inline constexpr const char* kTableFilterStates = R"sql(
CREATE TABLE IF NOT EXISTS table_filter_states (
    id TEXT PRIMARY KEY NOT NULL,
    connection_id TEXT NOT NULL,
    database_name TEXT NOT NULL,
    table_name TEXT NOT NULL,
    filters TEXT NOT NULL,
    show_filters BOOLEAN NOT NULL DEFAULT 0,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_table_filter_states_unique
    ON table_filter_states(connection_id, database_name, table_name);
CREATE INDEX IF NOT EXISTS idx_table_filter_states_connection
    ON table_filter_states(connection_id);

CREATE TRIGGER IF NOT EXISTS update_table_filter_states_timestamp
AFTER UPDATE ON table_filter_states
FOR EACH ROW
WHEN NEW.updated_at = OLD.updated_at
BEGIN
    UPDATE table_filter_states SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;
)sql";

// v6
inline constexpr const char* kAddQueryLanguage = R"sql(
ALTER TABLE saved_queries ADD COLUMN query_language TEXT NOT NULL DEFAULT 'sql';
)sql";

// v7: rank within the group (NULL groups together) by creation time, then id.
inline constexpr const char* kFixOrderIndexes = R"sql(
UPDATE connections
SET order_index = 100 * (
    SELECT COUNT(*) FROM connections AS earlier
    WHERE earlier.group_id IS connections.group_id
      AND (earlier.created_at < connections.created_at
           OR (earlier.created_at = connections.created_at AND earlier.id < connections.id))
) + 100
WHERE order_index = 0 OR order_index IS NULL;

UPDATE connection_groups
SET order_index = 100 * (
    SELECT COUNT(*) FROM connection_groups AS earlier
    WHERE earlier.parent_id IS connection_groups.parent_id
      AND (earlier.created_at < connection_groups.created_at
           OR (earlier.created_at = connection_groups.created_at AND earlier.id < connection_groups.id))
) + 100
WHERE order_index = 0 OR order_index IS NULL;
)sql";

// v8: creates the table only on a store without `connections`; the runner then
// rebuilds an existing table without its UNIQUE(name) (migrations.cpp).
inline constexpr const char* kAllowDuplicateConnectionNames = R"sql(
CREATE TABLE IF NOT EXISTS connections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    database_type TEXT NOT NULL,
    config TEXT NOT NULL,
    group_id TEXT,
    color TEXT,
    icon TEXT,
    favorite INTEGER NOT NULL DEFAULT 0,
    last_connected TEXT,
    notes TEXT,
    status TEXT NOT NULL DEFAULT 'inactive',
    connection_state TEXT DEFAULT 'disconnected',
    error_message TEXT,
    order_index INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (group_id) REFERENCES connection_groups(id) ON DELETE SET NULL
);

DROP TABLE IF EXISTS connections_temp;

CREATE INDEX IF NOT EXISTS idx_connections_group_id ON connections(group_id);
CREATE INDEX IF NOT EXISTS idx_connections_database_type ON connections(database_type);
CREATE INDEX IF NOT EXISTS idx_connections_favorite ON connections(favorite);
)sql";

// v9
inline constexpr const char* kRecoverConnectionsData = R"sql(
CREATE TABLE IF NOT EXISTS connections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    database_type TEXT NOT NULL,
    config TEXT NOT NULL,
    group_id TEXT,
    color TEXT,
    icon TEXT,
    favorite INTEGER NOT NULL DEFAULT 0,
    last_connected TEXT,
    notes TEXT,
    status TEXT NOT NULL DEFAULT 'inactive',
    connection_state TEXT DEFAULT 'disconnected',
    error_message TEXT,
    order_index INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (group_id) REFERENCES connection_groups(id) ON DELETE SET NULL
);

DROP TABLE IF EXISTS connections_new;

CREATE INDEX IF NOT EXISTS idx_connections_group_id ON connections(group_id);
CREATE INDEX IF NOT EXISTS idx_connections_database_type ON connections(database_type);
CREATE INDEX IF NOT EXISTS idx_connections_favorite ON connections(favorite);
)sql";

// v10
inline constexpr const char* kRemoveConnectionState = R"sql(
DROP TRIGGER IF EXISTS cleanup_old_history;

ALTER TABLE connections DROP COLUMN connection_state;
ALTER TABLE connections DROP COLUMN error_message;

CREATE TRIGGER IF NOT EXISTS cleanup_old_history
AFTER INSERT ON history
BEGIN
    DELETE FROM history WHERE executed_at < datetime('now', '-30 days');
END;
)sql";

// v11
inline constexpr const char* kDropExecutionLog = R"sql(
DROP TABLE IF EXISTS execution_log;
)sql";

// v12
inline constexpr const char* kAssistant = R"sql(
CREATE TABLE IF NOT EXISTS ai_provider_configs (
    id TEXT PRIMARY KEY,
    provider_type TEXT NOT NULL,
    display_name TEXT NOT NULL DEFAULT '',
    api_key TEXT NOT NULL DEFAULT '',
    base_url TEXT NOT NULL DEFAULT '',
    default_model TEXT NOT NULL DEFAULT '',
    custom_headers TEXT NOT NULL DEFAULT '{}',
    models TEXT NOT NULL DEFAULT '[]',
    is_connected INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS ai_conversations (
    id TEXT PRIMARY KEY,
    provider_type TEXT NOT NULL,
    model TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_ai_conversations_updated_at ON ai_conversations(updated_at DESC);

CREATE TABLE IF NOT EXISTS ai_messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES ai_conversations(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_ai_messages_conversation_id ON ai_messages(conversation_id, created_at ASC);
)sql";

// v13
inline constexpr const char* kBackupHistory = R"sql(
CREATE TABLE IF NOT EXISTS backup_history (
    id TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL,
    connection_name TEXT NOT NULL,
    database_type TEXT NOT NULL,
    operation TEXT NOT NULL CHECK (operation IN ('backup', 'restore')),
    file_path TEXT NOT NULL,
    file_size INTEGER,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL CHECK (status IN ('success', 'failed', 'cancelled')),
    error_message TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_backup_history_connection ON backup_history(connection_id);
CREATE INDEX IF NOT EXISTS idx_backup_history_created ON backup_history(created_at DESC);
)sql";

// v14
inline constexpr const char* kAddConnectionTags = R"sql(
ALTER TABLE connections ADD COLUMN tags TEXT;
)sql";

// v15: tables of an earlier tag design may still be present in old stores.
inline constexpr const char* kConnectionTagsTable = R"sql(
PRAGMA foreign_keys = OFF;
DROP TABLE IF EXISTS query_tags;
DROP TABLE IF EXISTS connection_tags;
DROP TABLE IF EXISTS tags;
PRAGMA foreign_keys = ON;

CREATE TABLE connection_tags (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    color TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT INTO connection_tags (id, label, color, created_at, updated_at) VALUES
    ('tag-local', 'Local', '#6b7280', datetime('now'), datetime('now')),
    ('tag-development', 'Development', '#3b82f6', datetime('now'), datetime('now')),
    ('tag-staging', 'Staging', '#f59e0b', datetime('now'), datetime('now')),
    ('tag-production', 'Production', '#ef4444', datetime('now'), datetime('now')),
    ('tag-test', 'Test', '#8b5cf6', datetime('now'), datetime('now'));
)sql";

// v16: the secrets themselves are re-enciphered by start-up code, not here.
inline constexpr const char* kEncryptCredentials = R"sql(
CREATE TABLE IF NOT EXISTS encryption_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// v17: a value the user already has is kept.
inline constexpr const char* kUserSettings = R"sql(
CREATE TABLE IF NOT EXISTS user_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT OR IGNORE INTO user_settings (key, value) VALUES ('pool.lease_duration_ms', '3600000');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('pool.ping_timeout_secs', '10');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('pool.heartbeat_interval_secs', '30');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('session.cleanup_interval_secs', '600');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('session.inactivity_threshold_secs', '1800');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('reconnect.max_attempts', '5');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('reconnect.initial_delay_ms', '1000');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('reconnect.max_delay_ms', '30000');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('reconnect.backoff_multiplier', '2.0');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('logging.level', 'info');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('logging.show_elapsed_time', 'true');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('logging.show_file', 'false');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('logging.show_line_number', 'true');
)sql";

// v18: rebuilds two tables to add their cascading foreign key; orphans go first so the
// copies satisfy it.
inline constexpr const char* kAddCascadeFk = R"sql(
DELETE FROM table_filter_states
WHERE NOT EXISTS (SELECT 1 FROM connections WHERE connections.id = table_filter_states.connection_id);
DELETE FROM backup_history
WHERE NOT EXISTS (SELECT 1 FROM connections WHERE connections.id = backup_history.connection_id);

PRAGMA foreign_keys = OFF;

DROP TABLE IF EXISTS table_filter_states_new;
DROP TABLE IF EXISTS backup_history_new;

CREATE TABLE table_filter_states_new (
    id TEXT PRIMARY KEY NOT NULL,
    connection_id TEXT NOT NULL,
    database_name TEXT NOT NULL,
    table_name TEXT NOT NULL,
    filters TEXT NOT NULL,
    show_filters BOOLEAN NOT NULL DEFAULT 0,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);
INSERT INTO table_filter_states_new
    (id, connection_id, database_name, table_name, filters, show_filters, created_at, updated_at)
SELECT id, connection_id, database_name, table_name, filters, show_filters, created_at, updated_at
FROM table_filter_states;
DROP TABLE table_filter_states;
ALTER TABLE table_filter_states_new RENAME TO table_filter_states;

CREATE UNIQUE INDEX idx_table_filter_states_unique
    ON table_filter_states(connection_id, database_name, table_name);
CREATE INDEX idx_table_filter_states_connection
    ON table_filter_states(connection_id);

CREATE TRIGGER update_table_filter_states_timestamp
AFTER UPDATE ON table_filter_states
FOR EACH ROW
WHEN NEW.updated_at = OLD.updated_at
BEGIN
    UPDATE table_filter_states SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;

CREATE TABLE backup_history_new (
    id TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL,
    connection_name TEXT NOT NULL,
    database_type TEXT NOT NULL,
    operation TEXT NOT NULL CHECK (operation IN ('backup', 'restore')),
    file_path TEXT NOT NULL,
    file_size INTEGER,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL CHECK (status IN ('success', 'failed', 'cancelled')),
    error_message TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);
INSERT INTO backup_history_new
    (id, connection_id, connection_name, database_type, operation, file_path, file_size,
     duration_ms, status, error_message, created_at)
SELECT id, connection_id, connection_name, database_type, operation, file_path, file_size,
       duration_ms, status, error_message, created_at
FROM backup_history;
DROP TABLE backup_history;
ALTER TABLE backup_history_new RENAME TO backup_history;

CREATE INDEX idx_backup_history_connection ON backup_history(connection_id);
CREATE INDEX idx_backup_history_created ON backup_history(created_at DESC);

PRAGMA foreign_keys = ON;
)sql";

// v19: when 1, the services refuse writes and DDL on the connection.
inline constexpr const char* kAddReadOnly = R"sql(
ALTER TABLE connections ADD COLUMN read_only INTEGER NOT NULL DEFAULT 0;
)sql";

// v20: readers prefer content_blocks when it is not NULL.
inline constexpr const char* kAssistantContentBlocks = R"sql(
ALTER TABLE ai_messages ADD COLUMN content_blocks TEXT;
)sql";

// v21
inline constexpr const char* kAssistantConnectionScope = R"sql(
ALTER TABLE ai_conversations ADD COLUMN connection_id TEXT;
)sql";

// v22
inline constexpr const char* kAssistantDatabaseScope = R"sql(
ALTER TABLE ai_conversations ADD COLUMN database TEXT;
)sql";

// v27: connections that existed before the MCP server are hidden from agents
// explicitly; a config that is not valid JSON is left alone.
inline constexpr const char* kMcpServer = R"sql(
CREATE TABLE IF NOT EXISTS app_secrets (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT OR IGNORE INTO user_settings (key, value) VALUES ('mcp.enabled', 'false');
INSERT OR IGNORE INTO user_settings (key, value) VALUES ('mcp.port', '5225');

UPDATE connections
SET config = json_set(config, '$.mcpExposed', json('false'))
WHERE json_valid(config) AND json_type(config, '$.mcpExposed') IS NULL;
)sql";

// v28: NULL in all three means the application itself ran the statement.
inline constexpr const char* kHistoryOrigin = R"sql(
ALTER TABLE history ADD COLUMN origin_channel TEXT;
ALTER TABLE history ADD COLUMN origin_client TEXT;
ALTER TABLE history ADD COLUMN origin_tool TEXT;
)sql";

// v29: the approval state of an agent's write when its history row was written.
inline constexpr const char* kHistoryOriginApproval = R"sql(
ALTER TABLE history ADD COLUMN origin_approval TEXT;
)sql";

// v30: the database a statement ran in, where the engine keeps several apart;
// NULL for the connection's own (and for every older row).
inline constexpr const char* kHistoryDatabase = R"sql(
ALTER TABLE history ADD COLUMN database TEXT;
)sql";

// v31: the orders the lists page by and new items are placed by. A page deep into a
// long history or a large catalogue then reads its own rows, and a new connection's
// place is one index probe, not a scan of its whole group.
inline constexpr const char* kListOrderIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_history_connection_executed ON history(connection_id, executed_at);
CREATE INDEX IF NOT EXISTS idx_saved_queries_updated_at ON saved_queries(updated_at);
CREATE INDEX IF NOT EXISTS idx_connections_group_order ON connections(group_id, order_index);
CREATE INDEX IF NOT EXISTS idx_connection_groups_parent_order ON connection_groups(parent_id, order_index);
)sql";

// v32: each connection's history statistics, kept by triggers as entries are written
// and removed by any statement (a delete, a clear, the retention trigger, a deleted
// connection's cascade, an outside client), so reading them is one row however long
// the history. `unusual` counts durations whose average could not be taken exactly
// from an integer sum (not an integer, or beyond ±2^30 ms): while there are any, the
// statistics are read from the rows. Filled from the rows after the triggers exist, so
// running it again gives the same counts. A rebuild of the history table must create
// these triggers again.
inline constexpr const char* kHistoryCounts = R"sql(
CREATE TABLE IF NOT EXISTS history_counts (
    connection_id TEXT PRIMARY KEY,
    total INTEGER NOT NULL,
    success INTEGER NOT NULL,
    error INTEGER NOT NULL,
    duration_sum INTEGER NOT NULL,
    unusual INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TRIGGER IF NOT EXISTS history_counts_insert AFTER INSERT ON history
BEGIN
    INSERT OR IGNORE INTO history_counts VALUES (NEW.connection_id, 0, 0, 0, 0, 0);
    UPDATE history_counts SET total = total + 1,
        success = success + (NEW.status IS 'success'),
        error = error + (NEW.status IS 'error'),
        duration_sum = duration_sum + CASE WHEN typeof(NEW.duration_ms) = 'integer' AND NEW.duration_ms BETWEEN -1073741823 AND 1073741823 THEN NEW.duration_ms ELSE 0 END,
        unusual = unusual + NOT (typeof(NEW.duration_ms) = 'integer' AND NEW.duration_ms BETWEEN -1073741823 AND 1073741823)
    WHERE connection_id = NEW.connection_id;
END;

CREATE TRIGGER IF NOT EXISTS history_counts_delete AFTER DELETE ON history
BEGIN
    UPDATE history_counts SET total = total - 1,
        success = success - (OLD.status IS 'success'),
        error = error - (OLD.status IS 'error'),
        duration_sum = duration_sum - CASE WHEN typeof(OLD.duration_ms) = 'integer' AND OLD.duration_ms BETWEEN -1073741823 AND 1073741823 THEN OLD.duration_ms ELSE 0 END,
        unusual = unusual - NOT (typeof(OLD.duration_ms) = 'integer' AND OLD.duration_ms BETWEEN -1073741823 AND 1073741823)
    WHERE connection_id = OLD.connection_id;
    DELETE FROM history_counts WHERE connection_id = OLD.connection_id AND total = 0;
END;

CREATE TRIGGER IF NOT EXISTS history_counts_update AFTER UPDATE OF connection_id, status, duration_ms ON history
BEGIN
    UPDATE history_counts SET total = total - 1,
        success = success - (OLD.status IS 'success'),
        error = error - (OLD.status IS 'error'),
        duration_sum = duration_sum - CASE WHEN typeof(OLD.duration_ms) = 'integer' AND OLD.duration_ms BETWEEN -1073741823 AND 1073741823 THEN OLD.duration_ms ELSE 0 END,
        unusual = unusual - NOT (typeof(OLD.duration_ms) = 'integer' AND OLD.duration_ms BETWEEN -1073741823 AND 1073741823)
    WHERE connection_id = OLD.connection_id;
    DELETE FROM history_counts WHERE connection_id = OLD.connection_id AND total = 0;
    INSERT OR IGNORE INTO history_counts VALUES (NEW.connection_id, 0, 0, 0, 0, 0);
    UPDATE history_counts SET total = total + 1,
        success = success + (NEW.status IS 'success'),
        error = error + (NEW.status IS 'error'),
        duration_sum = duration_sum + CASE WHEN typeof(NEW.duration_ms) = 'integer' AND NEW.duration_ms BETWEEN -1073741823 AND 1073741823 THEN NEW.duration_ms ELSE 0 END,
        unusual = unusual + NOT (typeof(NEW.duration_ms) = 'integer' AND NEW.duration_ms BETWEEN -1073741823 AND 1073741823)
    WHERE connection_id = NEW.connection_id;
END;

DELETE FROM history_counts;
INSERT INTO history_counts
SELECT connection_id, COUNT(*), SUM(status IS 'success'), SUM(status IS 'error'),
       SUM(CASE WHEN typeof(duration_ms) = 'integer' AND duration_ms BETWEEN -1073741823 AND 1073741823 THEN duration_ms ELSE 0 END),
       SUM(NOT (typeof(duration_ms) = 'integer' AND duration_ms BETWEEN -1073741823 AND 1073741823))
FROM history WHERE connection_id IS NOT NULL GROUP BY connection_id;
)sql";

// v33: a folder's saved queries in the order they are listed, so that the list is read
// from the index as it is written, never gathered and sorted first.
inline constexpr const char* kSavedQueriesFolderOrder = R"sql(
CREATE INDEX IF NOT EXISTS idx_saved_queries_folder_order ON saved_queries(folder_id, position, name);
)sql";

}  // namespace quorvelin::lib::migration_sql
