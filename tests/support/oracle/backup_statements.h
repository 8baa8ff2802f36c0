// The catalogue and DDL statements an Oracle backup sends, written out in full
// for the scripted client, which answers only these exact texts.
#pragma once

namespace quorvelin::testsupport::oracle::backup_sql {

inline constexpr const char* kSessionUser = "SELECT SYS_CONTEXT('USERENV','SESSION_USER') FROM DUAL";
// ORACLE_MAINTAINED is 'N' for accounts that Oracle's own scripts did not create, so SYS, SYSTEM
// and the like stay out of the list.
inline constexpr const char* kAllUsers =
    "SELECT username FROM all_users WHERE oracle_maintained = 'N' ORDER BY username";
inline constexpr const char* kTables = "SELECT table_name FROM ALL_TABLES WHERE owner = :1 ORDER BY table_name";
// Sorting by table and then column_id keeps the rows of one table together and in column order.
inline constexpr const char* kColumnTypes =
    "SELECT table_name, column_name, data_type, data_type_owner FROM ALL_TAB_COLUMNS WHERE owner = :1 ORDER BY "
    "table_name, column_id";
// Leaves out the ISEQ$$_ sequences that Oracle creates itself for identity columns. The doubled
// backslash sends one, and ESCAPE then makes the underscore literal, where a bare one would match
// any character.
inline constexpr const char* kSequences =
    "SELECT sequence_name FROM ALL_SEQUENCES WHERE sequence_owner = :1 AND sequence_name NOT LIKE 'ISEQ$$\\_%' "
    "ESCAPE '\\' ORDER BY sequence_name";
// GET_DDL takes the name before the schema, so :1 is the object and :2 its owner, the reverse of
// the catalogue queries that bind both.
inline constexpr const char* kSequenceDdl = "SELECT DBMS_METADATA.GET_DDL('SEQUENCE', :1, :2) FROM DUAL";
inline constexpr const char* kTableDdl = "SELECT DBMS_METADATA.GET_DDL('TABLE', :1, :2) FROM DUAL";
inline constexpr const char* kTableColumns =
    "SELECT column_name FROM ALL_TAB_COLUMNS WHERE owner = :1 AND table_name = :2 ORDER BY column_id";
// Joins on owner as well as name, because constraint names are unique only within a schema. The
// table returned is the one referred to.
inline constexpr const char* kForeignKeys =
    "SELECT c.constraint_name, c.r_owner, rt.table_name FROM ALL_CONSTRAINTS c JOIN ALL_CONSTRAINTS rt ON rt.owner = "
    "c.r_owner AND rt.constraint_name = c.r_constraint_name WHERE c.owner = :1 AND c.table_name = :2 AND "
    "c.constraint_type = 'R' ORDER BY c.constraint_name";
// Needed beside the table DDL, from which the REF_CONSTRAINTS transform below removes the foreign
// keys.
inline constexpr const char* kForeignKeyDdl = "SELECT DBMS_METADATA.GET_DDL('REF_CONSTRAINT', :1, :2) FROM DUAL";
inline constexpr const char* kConName = "SELECT SYS_CONTEXT('USERENV','CON_NAME') FROM DUAL";
inline constexpr const char* kDbName = "SELECT SYS_CONTEXT('USERENV','DB_NAME') FROM DUAL";
/// The session transforms, in the order they must run.
inline constexpr const char* kTransforms[] = {
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'SEGMENT_ATTRIBUTES', FALSE); END;",
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'STORAGE', FALSE); END;",
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'TABLESPACE', FALSE); END;",
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'REF_CONSTRAINTS', FALSE); END;",
    "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, 'SQLTERMINATOR', FALSE); END;",
};

}  // namespace quorvelin::testsupport::oracle::backup_sql
