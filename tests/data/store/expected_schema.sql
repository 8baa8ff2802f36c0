CREATE TABLE schema_migrations (
    version INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    applied_at TEXT NOT NULL
);
CREATE TABLE connection_groups (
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
CREATE TABLE query_folders (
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
CREATE TABLE saved_queries (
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
    updated_at TEXT NOT NULL, query_language TEXT NOT NULL DEFAULT 'sql',
    FOREIGN KEY (folder_id) REFERENCES query_folders(id) ON DELETE SET NULL
);
CREATE TABLE sqlite_sequence(name,seq);
CREATE INDEX idx_connection_groups_parent_id ON connection_groups(parent_id);
CREATE INDEX idx_query_folders_parent_id ON query_folders(parent_id);
CREATE INDEX idx_query_folders_connection_id ON query_folders(connection_id);
CREATE INDEX idx_saved_queries_folder_id ON saved_queries(folder_id);
CREATE INDEX idx_saved_queries_position ON saved_queries(position);
CREATE TABLE history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    connection_id TEXT NOT NULL,
    sql TEXT NOT NULL,
    status TEXT NOT NULL,
    duration_ms INTEGER NOT NULL,
    error_message TEXT,
    rows_affected INTEGER,
    executed_at TEXT NOT NULL, origin_channel TEXT, origin_client TEXT, origin_tool TEXT, origin_approval TEXT, database TEXT,
    FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE
);
CREATE INDEX idx_history_connection_id ON history(connection_id);
CREATE INDEX idx_history_executed_at ON history(executed_at);
CREATE INDEX idx_history_status ON history(status);
CREATE TABLE IF NOT EXISTS "connections" (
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
    order_index INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL, tags TEXT, read_only INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (group_id) REFERENCES connection_groups(id) ON DELETE SET NULL
);
CREATE INDEX idx_connections_group_id ON connections(group_id);
CREATE INDEX idx_connections_database_type ON connections(database_type);
CREATE INDEX idx_connections_favorite ON connections(favorite);
CREATE TRIGGER cleanup_old_history
AFTER INSERT ON history
BEGIN
    DELETE FROM history WHERE executed_at < datetime('now', '-30 days');
END;
CREATE TABLE ai_provider_configs (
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
CREATE TABLE ai_conversations (
    id TEXT PRIMARY KEY,
    provider_type TEXT NOT NULL,
    model TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
, connection_id TEXT, database TEXT);
CREATE INDEX idx_ai_conversations_updated_at ON ai_conversations(updated_at DESC);
CREATE TABLE ai_messages (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL, content_blocks TEXT,
    FOREIGN KEY (conversation_id) REFERENCES ai_conversations(id) ON DELETE CASCADE
);
CREATE INDEX idx_ai_messages_conversation_id ON ai_messages(conversation_id, created_at ASC);
CREATE TABLE connection_tags (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    color TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE encryption_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE user_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS "table_filter_states" (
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
CREATE TABLE IF NOT EXISTS "backup_history" (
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
CREATE INDEX idx_backup_history_connection ON backup_history(connection_id);
CREATE INDEX idx_backup_history_created ON backup_history(created_at DESC);
CREATE TABLE app_secrets (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_history_connection_executed ON history(connection_id, executed_at);
CREATE INDEX idx_saved_queries_updated_at ON saved_queries(updated_at);
CREATE INDEX idx_connections_group_order ON connections(group_id, order_index);
CREATE INDEX idx_connection_groups_parent_order ON connection_groups(parent_id, order_index);
CREATE TABLE history_counts (
    connection_id TEXT PRIMARY KEY,
    total INTEGER NOT NULL,
    success INTEGER NOT NULL,
    error INTEGER NOT NULL,
    duration_sum INTEGER NOT NULL,
    unusual INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER history_counts_insert AFTER INSERT ON history
BEGIN
    INSERT OR IGNORE INTO history_counts VALUES (NEW.connection_id, 0, 0, 0, 0, 0);
    UPDATE history_counts SET total = total + 1,
        success = success + (NEW.status IS 'success'),
        error = error + (NEW.status IS 'error'),
        duration_sum = duration_sum + CASE WHEN typeof(NEW.duration_ms) = 'integer' AND NEW.duration_ms BETWEEN -1073741823 AND 1073741823 THEN NEW.duration_ms ELSE 0 END,
        unusual = unusual + NOT (typeof(NEW.duration_ms) = 'integer' AND NEW.duration_ms BETWEEN -1073741823 AND 1073741823)
    WHERE connection_id = NEW.connection_id;
END;
CREATE TRIGGER history_counts_delete AFTER DELETE ON history
BEGIN
    UPDATE history_counts SET total = total - 1,
        success = success - (OLD.status IS 'success'),
        error = error - (OLD.status IS 'error'),
        duration_sum = duration_sum - CASE WHEN typeof(OLD.duration_ms) = 'integer' AND OLD.duration_ms BETWEEN -1073741823 AND 1073741823 THEN OLD.duration_ms ELSE 0 END,
        unusual = unusual - NOT (typeof(OLD.duration_ms) = 'integer' AND OLD.duration_ms BETWEEN -1073741823 AND 1073741823)
    WHERE connection_id = OLD.connection_id;
    DELETE FROM history_counts WHERE connection_id = OLD.connection_id AND total = 0;
END;
CREATE TRIGGER history_counts_update AFTER UPDATE OF connection_id, status, duration_ms ON history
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
CREATE INDEX idx_saved_queries_folder_order ON saved_queries(folder_id, position, name);
