/* The fake Oracle client library's own interface: the backend that answers its
   statements and the control functions tests reach with dlsym. Plain C: the
   library links no C++ test code. */
#ifndef QV_FAKE_OCI_H
#define QV_FAKE_OCI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum qvfake_kind {
  QVFAKE_NULL = 0,
  QVFAKE_TEXT,      /* data/len */
  QVFAKE_DOUBLE,    /* number */
  QVFAKE_BYTES,     /* data/len */
  QVFAKE_DATETIME,  /* dt */
  QVFAKE_BOOL,      /* integer */
  QVFAKE_ERROR,     /* data/len: the cell cannot be read */
  /* Bind kinds only. */
  QVFAKE_INT32,     /* integer */
  QVFAKE_INT64,     /* integer */
  QVFAKE_FLOAT32,   /* number */
  QVFAKE_DATE,      /* dt */
  QVFAKE_TIMESTAMP, /* dt */
  QVFAKE_OUT_CLOB,
  QVFAKE_NULL_BIND
};

typedef struct qvfake_value {
  int kind;
  const char* data;
  size_t len;
  double number;
  int64_t integer;
  /* year, month, day, hour, minute, second, nanosecond, tz_hour, tz_minute */
  int32_t dt[9];
} qvfake_value;

typedef struct qvfake_column {
  char name[128];
  uint16_t type; /* the SQLT code describe reports */
  uint16_t size;
  int16_t precision;
  int8_t scale;
  uint8_t nullable;
  uint8_t charset_form;
  char type_name[64];
} qvfake_column;

/* Every call returns 0, or -1 with an "ORA-nnnnn: text" line in err. Values
   handed out stay valid until the next call on the same statement. */
typedef struct qvfake_backend {
  void* user;
  int (*connect)(void* user, const char* username, const char* password, const char* db, int external,
                 void** session, char* err, size_t cap);
  void (*disconnect)(void* user, void* session);
  int (*prepare)(void* user, void* session, const char* sql, size_t len, void** stmt, char* err, size_t cap);
  void (*release)(void* user, void* stmt);
  int (*execute)(void* user, void* stmt, const qvfake_value* binds, unsigned count, char* err, size_t cap);
  /* The columns of an executed query; returns their number. */
  unsigned (*describe)(void* user, void* stmt, qvfake_column* out, unsigned cap);
  /* 1 with a row, 0 after the last one, -1 on error. */
  int (*fetch)(void* user, void* stmt, char* err, size_t cap);
  void (*value)(void* user, void* stmt, unsigned column, qvfake_value* out);
  int (*row_count)(void* user, void* stmt, uint64_t* out, char* err, size_t cap);
  void (*out_clob)(void* user, void* stmt, unsigned position, qvfake_value* out);
  int (*commit)(void* user, void* session, char* err, size_t cap);
  int (*rollback)(void* user, void* session, char* err, size_t cap);
  /* From another thread: interrupt what the session runs. */
  void (*interrupt)(void* user, void* session);
} qvfake_backend;

/* Control functions, found by dlsym on the loaded fake. */
typedef void (*qvfake_set_backend_fn)(const qvfake_backend* backend);
typedef void (*qvfake_reset_fn)(int major, int minor);
/* Live handles and descriptors of one type (0: all of them). */
typedef long (*qvfake_live_fn)(unsigned type);
/* Misuse seen so far (double frees, unread errors, bad binds...), with the
   first one's description. */
typedef long (*qvfake_faults_fn)(char* first, size_t cap);
typedef long (*qvfake_calls_fn)(const char* entry_point);
/* The next `after`+1-th call of the entry point fails with this error. */
typedef void (*qvfake_fail_fn)(const char* entry_point, int after, int code, const char* text);
/* LOB lengths reported from now on (0: the real one). */
typedef void (*qvfake_lob_length_fn)(uint64_t length);
/* "position:type:size" of the last execution's binds, or of the last
   statement's defines, separated by spaces. */
typedef void (*qvfake_log_fn)(char* out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
