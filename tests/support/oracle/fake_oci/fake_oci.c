/* A fake Oracle client library (libclntsh.so) for the tests: the entry points
   the statement layer resolves, behaving as their public documentation says
   (return codes, indicators, error records), answering statements through a
   backend the test process installs, and watching how it is used: every handle
   and descriptor allocated and freed once, each error read before the next call
   on its error handle, binds and defines of the documented types and lengths. */
#define QV_OCI_PROTOTYPES
#include "providers/database/oracle/client/oci_api.h"
#include "fake_oci.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))
/* release() changes an object's magic from live to dead and keeps its memory until qvfake_reset,
   so the magic of a freed handle can still be read. */
#define MAGIC_LIVE 0x51564f43u
#define MAGIC_DEAD 0xdeadbeefu
/* Upper bound on the columns described for one query. */
#define MAX_COLS 256
#define MAX_BINDS 64
#define OCI_DTYPE_FILE 56u

/* Guards the globals and the objects' fields; the static helpers up to the control section expect
   it to be held. Entry points drop it around backend calls, because an execute may block until
   OCIBreak, which needs this lock, comes in from another thread. */
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;

typedef struct obj obj;
/* One struct serves all handles and descriptors, and type tells which group of fields is in use.
   Objects start zeroed, so flags are off and pointers null. */
struct obj {
  unsigned magic;
  unsigned type;  /* handle type, or 1000 + descriptor type */
  obj* all_next;  /* every object ever made, so a double free is seen, not crashed on */
  /* The environment the object was made from, also for statements and parameter descriptors.
     OCIHandleFree uses it to find what outlives its environment. */
  obj* parent;
  /* error handle */
  int has_error, error_unread, error_code;
  char error_text[1024];
  /* server */
  char dblink[512];
  int attached;
  /* session */
  char username[256], password[256];
  int begun;
  /* Owned by the backend: set when its connect succeeds, cleared before its disconnect. */
  void* backend_session;
  /* service context */
  obj* server;
  obj* session;
  pthread_t owner;  /* the thread that began the session: the only one to call on it, breaks aside */
  /* 0 until a session has begun, so that the ownership check passes over a context without one. */
  int owned;
  /* statement */
  void* backend_stmt;
  /* The service context it was prepared on, used for the thread check and to find statements still
     held when the session ends. */
  obj* svc;
  /* executed permits describing, defining and fetching. done is set by a fetch that came up short
     and makes another fetch a fault until the next execute. */
  int stmt_type, executed, done;
  unsigned column_count;
  /* column_count entries for a statement, but a single copied column for a parameter descriptor. */
  qvfake_column* columns;
  /* Indexed by position from 1, hence the extra slot. The addresses are the caller's and are read
     at execute, so they must stay valid until then. */
  struct bind {
    int used;
    void* valuep;
    sb4 size;
    ub2 dty;
    sb2* ind;
  } binds[MAX_BINDS + 1];
  /* Reallocated by each execute of a query, also indexed from 1. valuep, ind, rlen and rcode are
     the caller's arrays with one element per row. */
  struct define {
    int used;
    void* valuep;
    sb4 size;
    ub2 dty;
    sb2* ind;
    ub2* rlen;
    ub2* rcode;
  } * defines;
  /* Rows of the last fetch, not a running total. */
  ub4 rows_fetched;
  /* LOB locator */
  unsigned char* lob;
  size_t lob_len;
  int lob_is_char;
  int lob_form; /* the character set form its column was described with */
  /* date time */
  int32_t dt[9];
};

static obj* g_all;
static const qvfake_backend* g_backend;
static int g_version[5] = {23, 6, 0, 0, 0};
/* Live objects by type. Handles use their own number and descriptors 1000 plus theirs, so both fit
   in one array. */
static long g_live[2000];
static long g_faults;
static char g_first_fault[512];
/* When not 0, reported as the length of every LOB in place of the real one. */
static uint64_t g_lob_length;
static char g_bind_log[2048], g_define_log[2048];

typedef struct counter {
  char name[48];
  long calls;
  int fail_at;  /* fails when calls reaches it; 0: never */
  int fail_code;
  char fail_text[256];
} counter;
static counter g_counters[64];

/* Counts every fault but keeps the text of the first only, since later ones may merely follow from
   it. fmt must take exactly one string. */
static void fault(const char* fmt, const char* detail) {
  if (g_faults++ == 0) snprintf(g_first_fault, sizeof g_first_fault, fmt, detail ? detail : "");
}

/* Finds a name's counter, taking the first empty slot for a new name. Once all 64 are in use,
   further names share the last one. */
static counter* count(const char* name) {
  for (int i = 0; i < 64; ++i) {
    if (g_counters[i].name[0] == 0) {
      snprintf(g_counters[i].name, sizeof g_counters[i].name, "%s", name);
      return &g_counters[i];
    }
    if (strcmp(g_counters[i].name, name) == 0) return &g_counters[i];
  }
  return &g_counters[63];
}

/* Marks the error unread, so the next entry point given this handle reports a fault unless
   OCIErrorGet came first. A null handle is accepted, as some calls have none. */
static void set_error(obj* err, int code, const char* text) {
  if (!err) return;
  err->has_error = 1;
  err->error_unread = 1;
  err->error_code = code;
  snprintf(err->error_text, sizeof err->error_text, "%s", text);
}

/* Takes the code from the text: "ORA-12541: TNS:no listener" gives 12541, as atoi stops at the
   colon. Other text is kept with code 0. */
static void set_error_line(obj* err, const char* line) {
  int code = 0;
  if (strncmp(line, "ORA-", 4) == 0) code = atoi(line + 4);
  set_error(err, code, line);
}

/* Every entry point starts here: it counts the call, notices an error left
   unread on the error handle, and applies an injected failure. */
static int enter(const char* name, OCIError* errhp) {
  obj* err = (obj*)errhp;
  counter* c = count(name);
  ++c->calls;
  /* Checked before a failure is injected, so the error set below is not itself taken for an unread
     one. Clearing the flag counts each forgotten error once. */
  if (err && err->magic == MAGIC_LIVE && err->error_unread) {
    fault("an error was left unread before %s", name);
    err->error_unread = 0;
  }
  /* An injected failure fires once and leaves its error on the handle. Entry points that honour
     the result then just return OCI_ERROR. */
  if (c->fail_at != 0 && c->calls == c->fail_at) {
    c->fail_at = 0;
    set_error(err, c->fail_code, c->fail_text);
    return 1;
  }
  return 0;
}

/* Calls on a session from a thread other than the one that began it are misuse,
   except the break. */
static void on_owner(const void* svc, const char* name) {
  /* Records a fault and lets the call go on. It reads the context directly, so callers pass one
     that valid() accepted or that a live statement refers to. */
  const obj* o = (const obj*)svc;
  if (o && o->owned && !pthread_equal(o->owner, pthread_self())) fault("%s from a thread that does not own the session", name);
}

/* Links the object at the head of the list and counts it as live. The caller must hold g_mu. */
static obj* make(unsigned type, obj* parent) {
  obj* o = (obj*)calloc(1, sizeof(obj));
  o->magic = MAGIC_LIVE;
  o->type = type;
  o->parent = parent;
  o->all_next = g_all;
  g_all = o;
  ++g_live[type < 2000 ? type : 0];
  return o;
}

/* Compares pointers along the list before reading the object, so an unknown address is refused
   without being dereferenced. Type 0 accepts a live object of any type. */
static int valid(const void* p, unsigned type) {
  if (!p) return 0;
  for (obj* o = g_all; o; o = o->all_next)
    if (o == p) return o->magic == MAGIC_LIVE && (type == 0 || o->type == type);
  return 0;
}

/* Ends an object's life, checking in an order that matters: that the address is known, before its
   magic is read, then that it is live, then its type. The object is only marked dead, which lets a
   second free be reported as such; the buffers it owns go at once. */
static int release(void* p, unsigned type) {
  obj* o = (obj*)p;
  int known = 0;
  for (obj* i = g_all; i; i = i->all_next)
    if (i == p) known = 1;
  if (!known) {
    fault("%s of something never allocated", type >= 1000 ? "OCIDescriptorFree" : "OCIHandleFree");
    return OCI_INVALID_HANDLE;
  }
  if (o->magic != MAGIC_LIVE) {
    fault("%s twice", type >= 1000 ? "a descriptor freed" : "a handle freed");
    return OCI_INVALID_HANDLE;
  }
  if (o->type != type) {
    fault("%s with the wrong type", type >= 1000 ? "a descriptor freed" : "a handle freed");
    return OCI_INVALID_HANDLE;
  }
  o->magic = MAGIC_DEAD;
  --g_live[type];
  free(o->lob);
  o->lob = NULL;
  free(o->columns);
  o->columns = NULL;
  free(o->defines);
  o->defines = NULL;
  return OCI_SUCCESS;
}

/* ---- control ---- */

EXPORT void qvfake_set_backend(const qvfake_backend* backend) {
  pthread_mutex_lock(&g_mu);
  /* Only the pointer is kept, so the backend must outlive its use here. */
  g_backend = backend;
  pthread_mutex_unlock(&g_mu);
}

/* Starts a new count of calls and faults. Objects still live stay in the list and in the live
   counts, so a handle held across a reset keeps working. */
EXPORT void qvfake_reset(int major, int minor) {
  pthread_mutex_lock(&g_mu);
  obj** link = &g_all;
  while (*link) {
    obj* o = *link;
    /* Dead objects are unlinked and really freed here. A second free after this point reads as
       "never allocated" instead of "freed twice". */
    if (o->magic == MAGIC_DEAD) {
      *link = o->all_next;
      free(o);
    } else {
      link = &o->all_next;
    }
  }
  g_faults = 0;
  g_first_fault[0] = 0;
  g_lob_length = 0;
  /* Drops pending injected failures along with the call counts. */
  memset(g_counters, 0, sizeof g_counters);
  g_version[0] = major;
  g_version[1] = minor;
  pthread_mutex_unlock(&g_mu);
}

EXPORT void qvfake_set_version(const int* five) {
  pthread_mutex_lock(&g_mu);
  /* Copies the full size of g_version, so the caller must pass five ints. */
  memcpy(g_version, five, sizeof g_version);
  pthread_mutex_unlock(&g_mu);
}

/* Type 0 sums all live objects. Descriptors are asked for as 1000 plus their type, and an
   out-of-range type gives 0. */
EXPORT long qvfake_live(unsigned type) {
  pthread_mutex_lock(&g_mu);
  long n = 0;
  if (type == 0) {
    for (int i = 1; i < 2000; ++i) n += g_live[i];
  } else if (type < 2000) {
    n = g_live[type];
  }
  pthread_mutex_unlock(&g_mu);
  return n;
}

EXPORT long qvfake_faults(char* first, size_t cap) {
  pthread_mutex_lock(&g_mu);
  long n = g_faults;
  if (first && cap) snprintf(first, cap, "%s", g_first_fault);
  pthread_mutex_unlock(&g_mu);
  return n;
}

EXPORT long qvfake_calls(const char* name) {
  pthread_mutex_lock(&g_mu);
  /* A name not called yet gets a counter here and gives 0. */
  long n = count(name)->calls;
  pthread_mutex_unlock(&g_mu);
  return n;
}

EXPORT void qvfake_fail(const char* name, int after, int code, const char* text) {
  pthread_mutex_lock(&g_mu);
  counter* c = count(name);
  /* after is the number of calls to let through first. With 3 calls so far, after = 0 fails the
     4th and after = 2 the 6th. A new request replaces a pending one for the same name. */
  c->fail_at = (int)c->calls + after + 1;
  c->fail_code = code;
  snprintf(c->fail_text, sizeof c->fail_text, "%s", text);
  pthread_mutex_unlock(&g_mu);
}

EXPORT void qvfake_lob_length(uint64_t length) {
  pthread_mutex_lock(&g_mu);
  g_lob_length = length;
  pthread_mutex_unlock(&g_mu);
}

EXPORT void qvfake_bind_log(char* out, size_t cap) {
  pthread_mutex_lock(&g_mu);
  snprintf(out, cap, "%s", g_bind_log);
  pthread_mutex_unlock(&g_mu);
}

EXPORT void qvfake_define_log(char* out, size_t cap) {
  pthread_mutex_lock(&g_mu);
  snprintf(out, cap, "%s", g_define_log);
  pthread_mutex_unlock(&g_mu);
}

/* ---- environment, handles, descriptors, attributes ---- */

void OCIClientVersion(sword* major, sword* minor, sword* update, sword* patch, sword* port_update) {
  pthread_mutex_lock(&g_mu);
  /* Counted directly and not through enter(), as this call has neither an error handle nor a
     result to fail with. */
  ++count("OCIClientVersion")->calls;
  *major = g_version[0];
  *minor = g_version[1];
  *update = g_version[2];
  *patch = g_version[3];
  *port_update = g_version[4];
  pthread_mutex_unlock(&g_mu);
}

sword OCIEnvNlsCreate(OCIEnv** envp, ub4 mode, void* ctxp, void* (*malocfp)(void*, size_t),
                      void* (*ralocfp)(void*, void*, size_t), void (*mfreefp)(void*, void*), size_t xtramem_sz,
                      void** usrmempp, ub2 charset, ub2 ncharset) {
  (void)ctxp, (void)malocfp, (void)ralocfp, (void)mfreefp, (void)xtramem_sz, (void)usrmempp;
  pthread_mutex_lock(&g_mu);
  /* No error handle exists yet, so an injected failure shows only as OCI_ERROR and a null
     environment. */
  int failed = enter("OCIEnvNlsCreate", NULL);
  /* Breaks arrive from a second thread, which OCI allows only in a threaded environment. Both
     checks record a fault and creation carries on. */
  if (!(mode & OCI_THREADED)) fault("%s", "the environment was created without OCI_THREADED");
  if (charset != QV_OCI_AL32UTF8 || ncharset != QV_OCI_AL32UTF8) fault("%s", "the environment is not AL32UTF8");
  if (failed) {
    *envp = NULL;
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  *envp = (OCIEnv*)make(OCI_HTYPE_ENV, NULL);
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

sword OCIHandleAlloc(const void* parenth, void** hndlpp, ub4 type, size_t xtramem_sz, void** usrmempp) {
  (void)xtramem_sz, (void)usrmempp;
  pthread_mutex_lock(&g_mu);
  enter("OCIHandleAlloc", NULL);
  if (!valid(parenth, OCI_HTYPE_ENV)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  /* Statement handles come from OCIStmtPrepare2, so asking for one here is a fault as well. */
  if (type != OCI_HTYPE_ERROR && type != OCI_HTYPE_SVCCTX && type != OCI_HTYPE_SERVER && type != OCI_HTYPE_SESSION) {
    fault("%s", "OCIHandleAlloc of a type the layer should not allocate");
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  *hndlpp = make(type, (obj*)parenth);
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

sword OCIHandleFree(void* hndlp, ub4 type) {
  pthread_mutex_lock(&g_mu);
  enter("OCIHandleFree", NULL);
  obj* o = (obj*)hndlp;
  /* These checks need the object's fields, so they run before release(). They record the wrong
     order and the free still goes ahead. */
  if (valid(o, OCI_HTYPE_SESSION) && o->begun) fault("%s", "a session handle freed before OCISessionEnd");
  if (valid(o, OCI_HTYPE_SERVER) && o->attached) fault("%s", "a server handle freed before OCIServerDetach");
  if (type == OCI_HTYPE_ENV && valid(o, OCI_HTYPE_ENV)) {
    /* One fault stands for all the objects left over, however many there are. */
    for (obj* i = g_all; i; i = i->all_next)
      if (i->magic == MAGIC_LIVE && i->parent == o) {
        fault("%s", "the environment freed while handles made from it live");
        break;
      }
  }
  sword rc = release(hndlp, type);
  pthread_mutex_unlock(&g_mu);
  return rc;
}

sword OCIDescriptorAlloc(const void* parenth, void** descpp, ub4 type, size_t xtramem_sz, void** usrmempp) {
  (void)xtramem_sz, (void)usrmempp;
  pthread_mutex_lock(&g_mu);
  enter("OCIDescriptorAlloc", NULL);
  if (!valid(parenth, OCI_HTYPE_ENV)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  /* LOB and BFILE locators and the three timestamp kinds are the only descriptors handed out.
     Parameter descriptors come from OCIParamGet. */
  if (type != OCI_DTYPE_LOB && type != OCI_DTYPE_FILE && type != OCI_DTYPE_TIMESTAMP &&
      type != OCI_DTYPE_TIMESTAMP_TZ && type != OCI_DTYPE_TIMESTAMP_LTZ) {
    fault("%s", "OCIDescriptorAlloc of an unexpected type");
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  *descpp = make(1000 + type, (obj*)parenth);
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

sword OCIDescriptorFree(void* descp, ub4 type) {
  pthread_mutex_lock(&g_mu);
  enter("OCIDescriptorFree", NULL);
  /* The offset matches the one used at allocation, so a descriptor freed through OCIHandleFree is
     found to have the wrong type. */
  sword rc = release(descp, 1000 + type);
  pthread_mutex_unlock(&g_mu);
  return rc;
}

/* Attribute values come with a length and no terminator. At most cap - 1 bytes are kept, so a
   256-byte field holds 255, and the result is terminated. */
static void copy_text(char* dst, size_t cap, const void* src, ub4 size) {
  size_t n = size < cap - 1 ? size : cap - 1;
  memcpy(dst, src, n);
  dst[n] = 0;
}

sword OCIAttrSet(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype, OCIError* errhp) {
  pthread_mutex_lock(&g_mu);
  enter("OCIAttrSet", errhp);
  obj* o = (obj*)trgthndlp;
  sword rc = OCI_SUCCESS;
  if (!valid(o, trghndltyp) || !valid(errhp, OCI_HTYPE_ERROR)) {
    rc = OCI_INVALID_HANDLE;
  } else if (trghndltyp == OCI_HTYPE_SVCCTX && attrtype == OCI_ATTR_SERVER && valid(attributep, OCI_HTYPE_SERVER)) {
    /* Links the handles without taking ownership: each is still freed by the caller. */
    o->server = (obj*)attributep;
  } else if (trghndltyp == OCI_HTYPE_SVCCTX && attrtype == OCI_ATTR_SESSION &&
             valid(attributep, OCI_HTYPE_SESSION)) {
    o->session = (obj*)attributep;
  } else if (trghndltyp == OCI_HTYPE_SESSION && attrtype == OCI_ATTR_USERNAME) {
    copy_text(o->username, sizeof o->username, attributep, size);
  } else if (trghndltyp == OCI_HTYPE_SESSION && attrtype == OCI_ATTR_PASSWORD) {
    copy_text(o->password, sizeof o->password, attributep, size);
  } else if (trghndltyp == OCI_HTYPE_STMT && attrtype == OCI_ATTR_PREFETCH_ROWS) {
  } else {
    /* Also reached when the server or session given to a service context is not a live handle of
       that kind. The statement prefetch setting above is accepted and has no effect. */
    set_error((obj*)errhp, 24315, "ORA-24315: illegal attribute type");
    rc = OCI_ERROR;
  }
  pthread_mutex_unlock(&g_mu);
  return rc;
}

/* Classifies a statement by its first word, ignoring case and any blanks or opening parentheses,
   so "(select 1 ..." is a query. The length tests come first because the text need not be
   terminated. What matches no word gets 2, which the rest treats as a statement without rows. */
static int stmt_type_of(const char* sql, size_t len) {
  size_t i = 0;
  while (i < len && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t' || sql[i] == '(' || sql[i] == '\r')) ++i;
  if (len - i >= 6 && strncasecmp(sql + i, "SELECT", 6) == 0) return OCI_STMT_SELECT;
  if (len - i >= 4 && strncasecmp(sql + i, "WITH", 4) == 0) return OCI_STMT_SELECT;
  if (len - i >= 5 && strncasecmp(sql + i, "BEGIN", 5) == 0) return 8;
  if (len - i >= 7 && strncasecmp(sql + i, "DECLARE", 7) == 0) return 9;
  return 2;
}

sword OCIAttrGet(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep, ub4 attrtype,
                 OCIError* errhp) {
  pthread_mutex_lock(&g_mu);
  int failed = enter("OCIAttrGet", errhp);
  obj* o = (obj*)trgthndlp;
  sword rc = OCI_SUCCESS;
  /* Callers name a parameter by its bare descriptor type, while objects store it with 1000 added. */
  unsigned type = trghndltyp == OCI_DTYPE_PARAM ? 1000 + OCI_DTYPE_PARAM : trghndltyp;
  if (!valid(o, type) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  if (failed) {
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  if (trghndltyp == OCI_HTYPE_STMT) {
    switch (attrtype) {
      case OCI_ATTR_STMT_TYPE: *(ub2*)attributep = (ub2)o->stmt_type; break;
      case OCI_ATTR_PARAM_COUNT:
        /* The column list is known only after an execute, since OCIStmtExecute fills it. */
        if (!o->executed) {
          set_error((obj*)errhp, 24338, "ORA-24338: statement handle not executed");
          rc = OCI_ERROR;
        } else {
          *(ub4*)attributep = o->column_count;
        }
        break;
      case OCI_ATTR_ROWS_FETCHED: *(ub4*)attributep = o->rows_fetched; break;
      case OCI_ATTR_UB8_ROW_COUNT: {
        char err[1024] = {0};
        uint64_t n = 0;
        /* The lock is dropped for the backend and taken again before the error handle is touched,
           because the common exit below unlocks it. n and err are locals, so other threads cannot
           reach them meanwhile. */
        pthread_mutex_unlock(&g_mu);
        int r = g_backend->row_count(g_backend->user, o->backend_stmt, &n, err, sizeof err);
        pthread_mutex_lock(&g_mu);
        if (r != 0) {
          set_error_line((obj*)errhp, err);
          rc = OCI_ERROR;
        } else {
          *(oraub8*)attributep = n;
        }
        break;
      }
      default: set_error((obj*)errhp, 24315, "ORA-24315: illegal attribute type"); rc = OCI_ERROR;
    }
  } else if (trghndltyp == OCI_DTYPE_PARAM) {
    qvfake_column* c = o->columns;  /* a parameter holds its column */
    switch (attrtype) {
      case OCI_ATTR_DATA_TYPE: *(ub2*)attributep = c->type; break;
      case OCI_ATTR_DATA_SIZE: *(ub2*)attributep = c->size; break;
      /* Each attribute is written at a width of its own: precision as sb2, scale as sb1. The
         caller's variable must have that size, or neighbouring memory is overwritten or part of it
         stays unset. */
      case OCI_ATTR_PRECISION: *(sb2*)attributep = c->precision; break;
      case OCI_ATTR_SCALE: *(sb1*)attributep = c->scale; break;
      case OCI_ATTR_IS_NULL: *(ub1*)attributep = c->nullable; break;
      case OCI_ATTR_CHARSET_FORM: *(ub1*)attributep = c->charset_form; break;
      /* The pointer leads into the parameter's own column copy and is good until that descriptor
         is freed. The length goes to sizep, without the terminator, so sizep must be given. */
      case OCI_ATTR_NAME:
        *(const char**)attributep = c->name;
        *sizep = (ub4)strlen(c->name);
        break;
      case 8: /* OCI_ATTR_TYPE_NAME */
        *(const char**)attributep = c->type_name;
        *sizep = (ub4)strlen(c->type_name);
        break;
      default: set_error((obj*)errhp, 24315, "ORA-24315: illegal attribute type"); rc = OCI_ERROR;
    }
  } else {
    set_error((obj*)errhp, 24315, "ORA-24315: illegal attribute type");
    rc = OCI_ERROR;
  }
  pthread_mutex_unlock(&g_mu);
  return rc;
}

sword OCIParamGet(const void* hndlp, ub4 htype, OCIError* errhp, void** parmdpp, ub4 pos) {
  pthread_mutex_lock(&g_mu);
  enter("OCIParamGet", errhp);
  obj* st = (obj*)hndlp;
  if (htype != OCI_HTYPE_STMT || !valid(st, OCI_HTYPE_STMT) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  /* Positions start at 1. Before an execute column_count is 0, so every position is refused. */
  if (pos == 0 || pos > st->column_count) {
    set_error((obj*)errhp, 24334, "ORA-24334: no descriptor for this position");
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  /* The descriptor gets its own copy of the column, because the next execute frees the statement's
     list. It counts as live until the caller frees it with OCIDescriptorFree. */
  obj* p = make(1000 + OCI_DTYPE_PARAM, st->parent);
  p->columns = (qvfake_column*)malloc(sizeof(qvfake_column));
  *p->columns = st->columns[pos - 1];
  *parmdpp = p;
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

sword OCIErrorGet(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep, OraText* bufp, ub4 bufsiz,
                  ub4 type) {
  (void)sqlstate;
  pthread_mutex_lock(&g_mu);
  /* Does not go through enter(), which would report the very error about to be read as left
     unread. */
  ++count("OCIErrorGet")->calls;
  obj* e = (obj*)hndlp;
  if (type != OCI_HTYPE_ERROR && type != OCI_HTYPE_ENV) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  if (!valid(e, type)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  /* A handle holds one record, so a caller looping over record numbers stops at 2 with
     OCI_NO_DATA. */
  if (recordno != 1 || !e->has_error) {
    pthread_mutex_unlock(&g_mu);
    return OCI_NO_DATA;
  }
  /* Only the unread mark is cleared: the error remains and can be read again until another
     replaces it. */
  e->error_unread = 0;
  *errcodep = e->error_code;
  if (bufsiz > 0) {
    /* The record ends with a newline, as the library's do. */
    snprintf((char*)bufp, bufsiz, "%s\n", e->error_text);
  }
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

/* ---- server, session, transactions, breaks ---- */

sword OCIServerAttach(OCIServer* srvhp, OCIError* errhp, const OraText* dblink, sb4 dblink_len, ub4 mode) {
  (void)mode;
  pthread_mutex_lock(&g_mu);
  int failed = enter("OCIServerAttach", errhp);
  obj* s = (obj*)srvhp;
  if (!valid(s, OCI_HTYPE_SERVER) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  if (failed) {
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  /* A null connect string is stored as empty, whatever length came with it. */
  copy_text(s->dblink, sizeof s->dblink, dblink ? (const void*)dblink : "", dblink ? (ub4)dblink_len : 0);
  s->attached = 1;
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

sword OCIServerDetach(OCIServer* srvhp, OCIError* errhp, ub4 mode) {
  (void)mode;
  pthread_mutex_lock(&g_mu);
  enter("OCIServerDetach", errhp);
  obj* s = (obj*)srvhp;
  if (!valid(s, OCI_HTYPE_SERVER) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  /* Recorded as a fault, yet the call still returns success. */
  if (!s->attached) fault("%s", "OCIServerDetach without an attach");
  s->attached = 0;
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

sword OCISessionBegin(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 credt, ub4 mode) {
  (void)mode;
  pthread_mutex_lock(&g_mu);
  int failed = enter("OCISessionBegin", errhp);
  obj* svc = (obj*)svchp;
  obj* u = (obj*)usrhp;
  if (!valid(svc, OCI_HTYPE_SVCCTX) || !valid(u, OCI_HTYPE_SESSION) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  if (failed) {
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  if (!svc->server || !svc->server->attached) {
    set_error((obj*)errhp, 24309, "ORA-24309: already connected to a server");
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  const qvfake_backend* b = g_backend;
  /* err starts with the text used when no backend is installed: r is then -1 and the login fails
     with ORA-12541. */
  char user[256], pass[256], db[512], err[1024] = "ORA-12541: TNS:no listener";
  /* The credentials are copied to locals because the handles may change once the lock is dropped
     for the backend's connect. */
  snprintf(user, sizeof user, "%s", u->username);
  snprintf(pass, sizeof pass, "%s", u->password);
  snprintf(db, sizeof db, "%s", svc->server->dblink);
  pthread_mutex_unlock(&g_mu);
  void* session = NULL;
  int r = b ? b->connect(b->user, user, pass, db, credt == OCI_CRED_EXT, &session, err, sizeof err) : -1;
  pthread_mutex_lock(&g_mu);
  if (r != 0) {
    set_error_line((obj*)errhp, err);
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  u->begun = 1;
  u->backend_session = session;
  /* Ownership sits on the service context, the handle later calls pass. From here on, calls that
     check it expect this thread. */
  svc->owner = pthread_self();
  svc->owned = 1;
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

sword OCISessionEnd(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 mode) {
  (void)mode;
  pthread_mutex_lock(&g_mu);
  enter("OCISessionEnd", errhp);
  /* Validity is tested first because on_owner reads the object. */
  if (valid(svchp, OCI_HTYPE_SVCCTX)) on_owner(svchp, "OCISessionEnd");
  obj* u = (obj*)usrhp;
  if (!valid(svchp, OCI_HTYPE_SVCCTX) || !valid(u, OCI_HTYPE_SESSION) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  /* Statements must be released before their session ends. One fault is recorded for all that
     remain. */
  for (obj* i = g_all; i; i = i->all_next)
    if (i->magic == MAGIC_LIVE && i->type == OCI_HTYPE_STMT && i->svc == (obj*)svchp) {
      fault("%s", "OCISessionEnd while a statement of the session is still held");
      break;
    }
  /* The pointer is taken and cleared under the lock before the backend is told, so a second end or
     a later break finds no session to pass on. */
  void* session = u->backend_session;
  u->begun = 0;
  u->backend_session = NULL;
  const qvfake_backend* b = g_backend;
  pthread_mutex_unlock(&g_mu);
  if (session && b) b->disconnect(b->user, session);
  return OCI_SUCCESS;
}

/* Gives the live session of a context the caller has already validated, or NULL when none was set
   or its handle has been freed. */
static obj* session_of(void* svchp) {
  obj* svc = (obj*)svchp;
  return svc && svc->session && svc->session->magic == MAGIC_LIVE ? svc->session : NULL;
}

/* Makes no ownership check, since a break is meant to come from a thread other than the one
   executing. It can take g_mu during an execute because OCIStmtExecute drops the lock around the
   backend. */
sword OCIBreak(void* hndlp, OCIError* errhp) {
  pthread_mutex_lock(&g_mu);
  enter("OCIBreak", errhp);
  if (!valid(hndlp, OCI_HTYPE_SVCCTX) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  obj* u = session_of(hndlp);
  void* session = u ? u->backend_session : NULL;
  const qvfake_backend* b = g_backend;
  pthread_mutex_unlock(&g_mu);
  if (session && b) b->interrupt(b->user, session);
  return OCI_SUCCESS;
}

sword OCIReset(void* hndlp, OCIError* errhp) {
  pthread_mutex_lock(&g_mu);
  enter("OCIReset", errhp);
  /* There is no state to reset in the fake, so only the handles are checked. */
  sword rc = valid(hndlp, OCI_HTYPE_SVCCTX) && valid(errhp, OCI_HTYPE_ERROR) ? OCI_SUCCESS : OCI_INVALID_HANDLE;
  pthread_mutex_unlock(&g_mu);
  return rc;
}

/* Serves commit and rollback alike. name keeps their call counts, injected failures and faults
   apart. */
static sword transaction(const char* name, OCISvcCtx* svchp, OCIError* errhp, int commit) {
  pthread_mutex_lock(&g_mu);
  int failed = enter(name, errhp);
  if (valid(svchp, OCI_HTYPE_SVCCTX)) on_owner(svchp, name);
  if (!valid(svchp, OCI_HTYPE_SVCCTX) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  if (failed) {
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  obj* u = session_of(svchp);
  void* session = u ? u->backend_session : NULL;
  const qvfake_backend* b = g_backend;
  pthread_mutex_unlock(&g_mu);
  char err[1024] = {0};
  int r = commit ? b->commit(b->user, session, err, sizeof err) : b->rollback(b->user, session, err, sizeof err);
  if (r != 0) {
    /* The lock is retaken just to write the error, since the backend ran without it. */
    pthread_mutex_lock(&g_mu);
    set_error_line((obj*)errhp, err);
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  return OCI_SUCCESS;
}

sword OCITransCommit(OCISvcCtx* svchp, OCIError* errhp, ub4 flags) {
  (void)flags;
  return transaction("OCITransCommit", svchp, errhp, 1);
}

sword OCITransRollback(OCISvcCtx* svchp, OCIError* errhp, ub4 flags) {
  (void)flags;
  return transaction("OCITransRollback", svchp, errhp, 0);
}

/* ---- statements ---- */

sword OCIStmtPrepare2(OCISvcCtx* svchp, OCIStmt** stmthp, OCIError* errhp, const OraText* stmttext, ub4 stmt_len,
                      const OraText* key, ub4 keylen, ub4 language, ub4 mode) {
  (void)key, (void)keylen, (void)mode;
  pthread_mutex_lock(&g_mu);
  int failed = enter("OCIStmtPrepare2", errhp);
  if (valid(svchp, OCI_HTYPE_SVCCTX)) on_owner(svchp, "OCIStmtPrepare2");
  if (!valid(svchp, OCI_HTYPE_SVCCTX) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  if (failed) {
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  if (language != OCI_NTV_SYNTAX) fault("%s", "a statement prepared without OCI_NTV_SYNTAX");
  obj* u = session_of(svchp);
  void* session = u ? u->backend_session : NULL;
  const qvfake_backend* b = g_backend;
  pthread_mutex_unlock(&g_mu);
  void* bst = NULL;
  char err[1024] = {0};
  /* The backend prepares first and the handle is made after it succeeds, so a failure leaves the
     caller nothing to release. */
  int r = b->prepare(b->user, session, (const char*)stmttext, stmt_len, &bst, err, sizeof err);
  pthread_mutex_lock(&g_mu);
  if (r != 0) {
    set_error_line((obj*)errhp, err);
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  /* The context's parent is the environment, so a statement left behind is noticed when that is
     freed. */
  obj* st = make(OCI_HTYPE_STMT, ((obj*)svchp)->parent);
  st->svc = (obj*)svchp;
  st->backend_stmt = bst;
  st->stmt_type = stmt_type_of((const char*)stmttext, stmt_len);
  *stmthp = (OCIStmt*)st;
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

sword OCIStmtRelease(OCIStmt* stmthp, OCIError* errhp, const OraText* key, ub4 keylen, ub4 mode) {
  (void)key, (void)keylen, (void)mode;
  pthread_mutex_lock(&g_mu);
  enter("OCIStmtRelease", errhp);
  obj* st = (obj*)stmthp;
  /* The statement's own context is checked, because this call is not given one. */
  if (valid(st, OCI_HTYPE_STMT)) on_owner(st->svc, "OCIStmtRelease");
  if (!valid(st, OCI_HTYPE_STMT)) {
    fault("%s", "OCIStmtRelease of a statement not held");
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  /* The backend's statement is noted before the handle is marked dead and released after the lock
     is dropped. A second release stops at the check above, so the backend sees one release per
     statement. */
  void* bst = st->backend_stmt;
  const qvfake_backend* b = g_backend;
  release(st, OCI_HTYPE_STMT);
  pthread_mutex_unlock(&g_mu);
  if (b && bst) b->release(b->user, bst);
  return OCI_SUCCESS;
}

sword OCIBindByPos(OCIStmt* stmtp, OCIBind** bindpp, OCIError* errhp, ub4 position, void* valuep, sb4 value_sz,
                   ub2 dty, void* indp, ub2* alenp, ub2* rcodep, ub4 maxarr_len, ub4* curelep, ub4 mode) {
  (void)alenp, (void)rcodep, (void)curelep, (void)mode;
  pthread_mutex_lock(&g_mu);
  enter("OCIBindByPos", errhp);
  obj* st = (obj*)stmtp;
  if (!valid(st, OCI_HTYPE_STMT) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  int ok = 1;
  /* Each type has fixed lengths: 4 or 8 bytes for an integer, 7 for a DATE. Timestamps and CLOBs
     are bound as the address of a descriptor pointer, which must already point to something. */
  switch (dty) {
    case SQLT_INT: ok = value_sz == 4 || value_sz == 8; break;
    case SQLT_BFLOAT: ok = value_sz == 4; break;
    case SQLT_BDOUBLE: ok = value_sz == 8; break;
    case SQLT_DAT: ok = value_sz == 7; break;
    case SQLT_TIMESTAMP:
    case SQLT_CLOB: ok = value_sz == (sb4)sizeof(void*) && valuep && *(void**)valuep; break;
    case SQLT_CHR:
    case SQLT_BIN: ok = value_sz >= 0; break;
    default: ok = 0;
  }
  /* A nonzero maxarr_len would mean a PL/SQL array bind, which is refused. */
  if (position == 0 || position > MAX_BINDS || maxarr_len != 0) ok = 0;
  if (!ok) {
    fault("%s", "a bind of an unexpected type or length");
    set_error((obj*)errhp, 1459, "ORA-01459: invalid length for variable character string");
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  /* Stores addresses only, and bind_value reads them at execute. A caller can therefore change the
     buffer between binding and executing, and binding a position again replaces the earlier one. */
  st->binds[position].used = 1;
  st->binds[position].valuep = valuep;
  st->binds[position].size = value_sz;
  st->binds[position].dty = dty;
  st->binds[position].ind = (sb2*)indp;
  *bindpp = (OCIBind*)&st->binds[position];  /* bind handles belong to the statement */
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

static void bind_value(struct bind* b, qvfake_value* v) {
  memset(v, 0, sizeof *v);
  /* An indicator of -1 means null. A CLOB bind is an output here with or without it, so it keeps
     its own kind, while other types lose theirs. */
  if (b->ind && *b->ind == -1) {
    v->kind = b->dty == SQLT_CLOB ? QVFAKE_OUT_CLOB : QVFAKE_NULL_BIND;
    return;
  }
  switch (b->dty) {
    case SQLT_INT:
      v->kind = b->size == 4 ? QVFAKE_INT32 : QVFAKE_INT64;
      if (b->size == 4) {
        int32_t i;
        /* Copied by bytes because the caller's buffer need not be aligned for the type. */
        memcpy(&i, b->valuep, 4);
        v->integer = i;
      } else {
        memcpy(&v->integer, b->valuep, 8);
      }
      break;
    case SQLT_BFLOAT: {
      float f;
      memcpy(&f, b->valuep, 4);
      v->kind = QVFAKE_FLOAT32;
      v->number = f;
      break;
    }
    case SQLT_BDOUBLE:
      v->kind = QVFAKE_DOUBLE;
      memcpy(&v->number, b->valuep, 8);
      break;
    case SQLT_CHR:
      v->kind = QVFAKE_TEXT;
      /* Points into the caller's buffer without a copy. The text runs for the bound length and
         needs no terminator. */
      v->data = (const char*)b->valuep;
      v->len = (size_t)b->size;
      break;
    case SQLT_BIN:
      v->kind = QVFAKE_BYTES;
      v->data = (const char*)b->valuep;
      v->len = (size_t)b->size;
      break;
    case SQLT_DAT: {
      const unsigned char* d = (const unsigned char*)b->valuep;
      v->kind = QVFAKE_DATE;
      /* Oracle's 7-byte DATE stores century and year plus 100 and the time parts plus 1: bytes 120
         and 124 give (120 - 100) * 100 + 24 = 2024, and an hour byte of 15 means 14. */
      v->dt[0] = (d[0] - 100) * 100 + (d[1] - 100);
      v->dt[1] = d[2];
      v->dt[2] = d[3];
      v->dt[3] = d[4] - 1;
      v->dt[4] = d[5] - 1;
      v->dt[5] = d[6] - 1;
      break;
    }
    case SQLT_TIMESTAMP: {
      /* valuep holds the address of the descriptor pointer, so it is followed once to reach the
         fields that OCIDateTimeConstruct set. */
      obj* t = *(obj**)b->valuep;
      v->kind = QVFAKE_TIMESTAMP;
      memcpy(v->dt, t->dt, sizeof v->dt);
      break;
    }
    case SQLT_CLOB: v->kind = QVFAKE_OUT_CLOB; break;
  }
}

/* Adds "position:type:size" after a space. A five-byte text at position 1 followed by an 8-byte
   integer gives "1:1:5 2:3:8". Entries past the buffer's end are cut off. */
static void append_log(char* log, size_t cap, unsigned pos, unsigned dty, long size) {
  size_t used = strlen(log);
  snprintf(log + used, cap - used, "%s%u:%u:%ld", used ? " " : "", pos, dty, size);
}

/* Replaces the locator's content with a copy, as the backend's pointer lasts only until its next
   value. An empty LOB still gets one byte, so that lob is not null. */
static void set_lob(obj* loc, const char* data, size_t len, int is_char) {
  free(loc->lob);
  loc->lob = (unsigned char*)malloc(len ? len : 1);
  if (len) memcpy(loc->lob, data, len);
  loc->lob_len = len;
  loc->lob_is_char = is_char;
}

sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters, ub4 rowoff,
                     const OCISnapshot* snap_in, OCISnapshot* snap_out, ub4 mode) {
  (void)rowoff, (void)snap_in, (void)snap_out;
  pthread_mutex_lock(&g_mu);
  int failed = enter("OCIStmtExecute", errhp);
  if (valid(svchp, OCI_HTYPE_SVCCTX)) on_owner(svchp, "OCIStmtExecute");
  obj* st = (obj*)stmtp;
  if (!valid(svchp, OCI_HTYPE_SVCCTX) || !valid(st, OCI_HTYPE_STMT) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  if (failed) {
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  if (mode != OCI_DEFAULT) fault("%s", "a statement executed with a mode other than OCI_DEFAULT (auto-commit?)");
  /* A query is executed with 0 iterations, which runs it without fetching, and anything else with
     1. */
  if (st->stmt_type == OCI_STMT_SELECT ? iters != 0 : iters != 1) {
    fault("%s", "an execute with the wrong iteration count for its statement type");
  }
  qvfake_value binds[MAX_BINDS];
  unsigned nbinds = 0;
  g_bind_log[0] = 0;
  /* nbinds becomes the highest position in use, not the number of binds: with 1 and 3 bound it is
     3, and the loop below passes a null for 2. */
  for (unsigned p = 1; p <= MAX_BINDS; ++p) {
    if (!st->binds[p].used) continue;
    nbinds = p;
  }
  for (unsigned p = 1; p <= nbinds; ++p) {
    if (!st->binds[p].used) {
      memset(&binds[p - 1], 0, sizeof binds[p - 1]);
      binds[p - 1].kind = QVFAKE_NULL_BIND;
      continue;
    }
    bind_value(&st->binds[p], &binds[p - 1]);
    append_log(g_bind_log, sizeof g_bind_log, p, st->binds[p].dty, st->binds[p].size);
  }
  const qvfake_backend* b = g_backend;
  void* bst = st->backend_stmt;
  /* The values in binds still point into the caller's buffers, which must stay unchanged while the
     backend runs without the lock. */
  pthread_mutex_unlock(&g_mu);
  char err[1024] = {0};
  int r = b->execute(b->user, bst, binds, nbinds, err, sizeof err);
  qvfake_column* cols = NULL;
  unsigned ncols = 0;
  /* Only a query is described. Other statements end with no columns, so defines on them fail with
     ORA-01007. */
  if (r == 0 && st->stmt_type == OCI_STMT_SELECT) {
    cols = (qvfake_column*)calloc(MAX_COLS, sizeof(qvfake_column));
    ncols = b->describe(b->user, bst, cols, MAX_COLS);
  }
  pthread_mutex_lock(&g_mu);
  if (r != 0) {
    free(cols);
    set_error_line((obj*)errhp, err);
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  /* Output CLOBs take the backend's value. */
  for (unsigned p = 1; p <= nbinds; ++p) {
    struct bind* bd = &st->binds[p];
    if (!bd->used || bd->dty != SQLT_CLOB) continue;
    qvfake_value v;
    memset(&v, 0, sizeof v);
    /* The backend is again called without the lock, which is retaken before the value goes into
       the caller's locator. */
    pthread_mutex_unlock(&g_mu);
    b->out_clob(b->user, bst, p, &v);
    pthread_mutex_lock(&g_mu);
    if (v.kind == QVFAKE_NULL) {
      if (bd->ind) *bd->ind = -1;
    } else {
      if (bd->ind) *bd->ind = 0;
      set_lob(*(obj**)bd->valuep, v.data, v.len, 1);
      (*(obj**)bd->valuep)->lob_form = SQLCS_IMPLICIT;
    }
  }
  /* A new execute discards the old columns and defines, so the caller must define again before
     each round of fetches. */
  free(st->columns);
  free(st->defines);
  st->columns = cols;
  st->column_count = ncols;
  /* One more than the columns, since defines are indexed by position from 1. */
  st->defines = ncols ? (struct define*)calloc(ncols + 1, sizeof(struct define)) : NULL;
  st->executed = 1;
  st->done = 0;
  st->rows_fetched = 0;
  /* The define log starts over with each execute, as the bind log did above, so both describe the
     last execute. */
  g_define_log[0] = 0;
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

/* Tells whether a column may be fetched into a buffer of this type and length. It is stricter than
   a general client: only the pairs listed are accepted. */
static int define_fits(ub2 column_type, ub2 dty, sb4 size) {
  switch (dty) {
    /* Text takes any column that is not a CLOB or BLOB, whatever the buffer's size, and fill()
       cuts what is too long. */
    case SQLT_CHR: return size > 0 && column_type != SQLT_CLOB && column_type != SQLT_BLOB;
    /* 22 bytes are the full VARNUM: one for the length and up to 21 of number. */
    case SQLT_VNU: return size == 22 && (column_type == SQLT_NUM || column_type == SQLT_INT);
    case SQLT_BDOUBLE: return size == 8 && (column_type == SQLT_IBFLOAT || column_type == SQLT_IBDOUBLE);
    case SQLT_INT: return size == 4 && column_type == SQLT_BOL;
    case SQLT_BIN: return size > 0 && (column_type == SQLT_BIN || column_type == SQLT_LBI);
    case SQLT_DAT: return size == 7 && column_type == SQLT_DAT;
    case SQLT_TIMESTAMP:
    case SQLT_TIMESTAMP_TZ:
    /* The buffer is an array of descriptor pointers, and no conversion between kinds is made: a
       TIMESTAMP column cannot go into a TIMESTAMP WITH TIME ZONE descriptor. */
    case SQLT_TIMESTAMP_LTZ: return size == (sb4)sizeof(void*) && column_type == dty;
    case SQLT_CLOB:
    case SQLT_BLOB:
    case SQLT_BFILEE: return size == (sb4)sizeof(void*) && column_type == dty;
    default: return 0;
  }
}

sword OCIDefineByPos(OCIStmt* stmtp, OCIDefine** defnpp, OCIError* errhp, ub4 position, void* valuep, sb4 value_sz,
                     ub2 dty, void* indp, ub2* rlenp, ub2* rcodep, ub4 mode) {
  (void)mode;
  pthread_mutex_lock(&g_mu);
  enter("OCIDefineByPos", errhp);
  obj* st = (obj*)stmtp;
  if (!valid(st, OCI_HTYPE_STMT) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  if (!st->executed || position == 0 || position > st->column_count) {
    set_error((obj*)errhp, 1007, "ORA-01007: variable not in select list");
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  /* The indicator, length and return code arrays are demanded here because fill() writes to all
     three without looking. */
  if (!define_fits(st->columns[position - 1].type, dty, value_sz) || !indp || !rlenp || !rcodep) {
    fault("%s", "a define of an unexpected type or length");
    set_error((obj*)errhp, 932, "ORA-00932: inconsistent datatypes");
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  struct define* d = &st->defines[position];
  /* Fetches write through these addresses, so the arrays must hold as many rows as are asked for
     and live until the last fetch. */
  d->used = 1;
  d->valuep = valuep;
  d->size = value_sz;
  d->dty = dty;
  d->ind = (sb2*)indp;
  d->rlen = rlenp;
  d->rcode = rcodep;
  *defnpp = (OCIDefine*)d;
  append_log(g_define_log, sizeof g_define_log, position, dty, value_sz);
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

/* NUMBER in its documented VARNUM form: a length byte, then the exponent
   byte and base-100 digits as the server stores them. */
static int encode_number(const char* text, size_t len, unsigned char out[22]) {
  /* Collects the digits without the decimal point and keeps in point how many stand before it:
     "-12.5" gives digits 125, point 2 and neg set. Text that is not a number returns -1. */
  char digits[128];
  size_t nd = 0;
  int neg = 0, point = -1, seen = 0;
  size_t i = 0;
  if (i < len && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  for (; i < len; ++i) {
    char c = text[i];
    if (c == 'e' || c == 'E') {
      char* end = NULL;
      char exp_text[16];
      size_t n = len - i - 1 < sizeof exp_text - 1 ? len - i - 1 : sizeof exp_text - 1;
      memcpy(exp_text, text + i + 1, n);
      exp_text[n] = 0;
      long exp = strtol(exp_text, &end, 10);
      if (end == exp_text || *end || exp > 200 || exp < -200) return -1;
      /* An exponent only moves the point: "1.5e3" has digits 15 and point 1 + 3 = 4, and zeros
         added below make it 1500. */
      if (point < 0) point = (int)nd;
      point += (int)exp;
      break;
    }
    if (c == '.') {
      if (point >= 0) return -1;
      point = (int)nd;
    } else if (c >= '0' && c <= '9') {
      if (nd >= sizeof digits) return -1;
      digits[nd++] = c;
      seen = 1;
    } else {
      return -1;
    }
  }
  if (!seen) return -1;
  if (point < 0) point = (int)nd;
  while (point > (int)nd && nd < sizeof digits) digits[nd++] = '0';
  /* Leading zeros bring a negative point back to 0: "5e-3" has point -2 and becomes digits 005
     with point 0. */
  while (point < 0) {
    if (nd >= sizeof digits) return -1;
    memmove(digits + 1, digits, nd++);
    digits[0] = '0';
    ++point;
  }
  /* Strip leading zeros (moving the point) and trailing zeros. */
  size_t start = 0;
  while (start < nd && digits[start] == '0') ++start;
  /* Zero has a form of its own, a single byte 0x80 with no digits, and its sign is lost. */
  if (start == nd) {
    out[0] = 1;
    out[1] = 0x80;
    return 0;
  }
  int int_digits = point - (int)start;
  size_t end = nd;
  while (end > start && digits[end - 1] == '0') --end;
  /* Align to base-100 pairs around the decimal point. */
  char aligned[160];
  size_t na = 0;
  /* Makes the number of digits before the point even. int_digits is negative for small fractions
     and C keeps the sign in a remainder, so 2 is added: 0.05 has int_digits -1 and gets one zero,
     giving the pair 05. */
  int pad_left = ((int_digits % 2) + 2) % 2;
  for (int k = 0; k < pad_left; ++k) aligned[na++] = '0';
  for (size_t k = start; k < end; ++k) aligned[na++] = digits[k];
  if (na % 2) aligned[na++] = '0';
  /* For 12345.6 int_digits is 5 and the pad 1, so the pairs are 01 23 45 60 and the exponent is 3. */
  int exponent = (int_digits + pad_left) / 2;  /* base-100 digits before the point */
  size_t pairs = na / 2;
  size_t first = 0;
  while (first < pairs && aligned[2 * first] == '0' && aligned[2 * first + 1] == '0') {
    ++first;
    --exponent;
  }
  size_t last = pairs;
  while (last > first && aligned[2 * last - 2] == '0' && aligned[2 * last - 1] == '0') --last;
  size_t count = last - first;
  /* 20 base-100 digits and the exponent byte fill the 21 bytes after the length. Further digits
     are dropped without rounding. */
  if (count > 20) count = 20;
  int e = exponent - 1;
  /* Keeps the exponent byte, e + 193, within 128 to 255. Values outside fail the cell instead of
     wrapping round. */
  if (e < -65 || e > 62) return -1;
  unsigned char* m = out + 1;
  size_t n = 0;
  /* The exponent byte is complemented for negative numbers, so that encoded values sort as bytes.
     12.5 is stored as 193, 13, 51, and -12.5 as 62, 89, 51, 102. */
  m[n++] = neg ? (unsigned char)(~(e + 65 + 128) & 0xff) : (unsigned char)(e + 65 + 128);
  for (size_t k = first; k < first + count; ++k) {
    int d = (aligned[2 * k] - '0') * 10 + (aligned[2 * k + 1] - '0');
    m[n++] = neg ? (unsigned char)(101 - d) : (unsigned char)(d + 1);
  }
  /* Negative numbers end with 102, which sorts after any digit byte, unless 20 digits have already
     filled the buffer. */
  if (neg && n < 21) m[n++] = 102;
  out[0] = (unsigned char)n;
  return 0;
}

static int utf8_chars(const unsigned char* s, size_t len) {
  int n = 0;
  /* Counts the bytes that start a character: UTF-8 continuation bytes have 10 as their top bits,
     so a two-byte "é" counts once. */
  for (size_t i = 0; i < len; ++i)
    if ((s[i] & 0xc0) != 0x80) ++n;
  return n;
}

/* Writes one value into row `row` of a define; 0, or an ORA code for the
   column's return code. */
static int fill(struct define* d, ub4 row, const qvfake_value* v, int form) {
  /* Rows lie size bytes apart in the caller's array. The three per-row results are cleared first,
     so nothing of an earlier fetch remains in them. */
  unsigned char* cell = (unsigned char*)d->valuep + (size_t)row * (size_t)d->size;
  d->ind[row] = 0;
  d->rcode[row] = 0;
  d->rlen[row] = 0;
  /* A null is told by the indicator -1 and return code 1405. It returns 0, so the fetch itself
     still counts as a success. */
  if (v->kind == QVFAKE_NULL) {
    d->ind[row] = -1;
    d->rcode[row] = 1405;
    return 0;
  }
  if (v->kind == QVFAKE_ERROR) {
    d->rcode[row] = 1722;
    return 1722;
  }
  char text[64];
  const char* data = v->data;
  size_t len = v->len;
  if (v->kind == QVFAKE_DOUBLE) {
    /* 17 significant digits are enough to read the same double back. */
    snprintf(text, sizeof text, "%.17g", v->number);
    data = text;
    len = strlen(text);
  }
  switch (d->dty) {
    case SQLT_CHR:
    case SQLT_BIN:
      if (v->kind != QVFAKE_TEXT && v->kind != QVFAKE_BYTES && v->kind != QVFAKE_DOUBLE) return 932;
      /* A value too long is cut and its full length goes to the indicator: 10 bytes in a 4-byte
         buffer give rlen 4, ind 10 and rcode 1406. Above 32767 the length does not fit an sb2, so
         the indicator is -2. */
      if (len > (size_t)d->size) {
        len = (size_t)d->size;
        d->rcode[row] = 1406;
        d->ind[row] = (sb2)(v->len > 32767 ? -2 : (sb2)v->len);
      }
      memcpy(cell, data, len);
      d->rlen[row] = (ub2)len;
      return d->rcode[row];
    case SQLT_VNU:
      if (v->kind != QVFAKE_TEXT && v->kind != QVFAKE_DOUBLE) return 932;
      if (encode_number(data, len, cell) != 0) {
        d->rcode[row] = 1722;
        return 1722;
      }
      /* The whole buffer is reported, whatever the number took. Its real length is in the first
         byte. */
      d->rlen[row] = 22;
      return 0;
    case SQLT_BDOUBLE: {
      double x;
      if (v->kind == QVFAKE_DOUBLE) x = v->number;
      else if (v->kind == QVFAKE_TEXT) x = strtod(data, NULL);
      else return 932;
      memcpy(cell, &x, 8);
      d->rlen[row] = 8;
      return 0;
    }
    case SQLT_INT: {
      if (v->kind != QVFAKE_BOOL) return 932;
      int32_t x = (int32_t)v->integer;
      memcpy(cell, &x, 4);
      d->rlen[row] = 4;
      return 0;
    }
    case SQLT_DAT: {
      if (v->kind != QVFAKE_DATETIME) return 932;
      int y = v->dt[0];
      /* The reverse of the decoding in bind_value: 2024 is stored as 120 and 124, and each time
         part one higher. */
      cell[0] = (unsigned char)(y / 100 + 100);
      cell[1] = (unsigned char)(y % 100 + 100);
      cell[2] = (unsigned char)v->dt[1];
      cell[3] = (unsigned char)v->dt[2];
      cell[4] = (unsigned char)(v->dt[3] + 1);
      cell[5] = (unsigned char)(v->dt[4] + 1);
      cell[6] = (unsigned char)(v->dt[5] + 1);
      d->rlen[row] = 7;
      return 0;
    }
    case SQLT_TIMESTAMP:
    case SQLT_TIMESTAMP_TZ:
    case SQLT_TIMESTAMP_LTZ: {
      if (v->kind != QVFAKE_DATETIME) return 932;
      /* For descriptors the define's array holds one pointer per row. The value goes into the
         object behind it, which the caller must have allocated beforehand. */
      obj* t = ((obj**)d->valuep)[row];
      if (!valid(t, 0)) return 932;
      memcpy(t->dt, v->dt, sizeof t->dt);
      return 0;
    }
    case SQLT_CLOB:
    case SQLT_BLOB: {
      if (v->kind != QVFAKE_TEXT && v->kind != QVFAKE_BYTES) return 932;
      obj* loc = ((obj**)d->valuep)[row];
      if (!valid(loc, 1000 + OCI_DTYPE_LOB)) return 932;
      set_lob(loc, data, len, d->dty == SQLT_CLOB);
      /* Remembers the column's form so that OCILobRead2 can notice a read made with another. */
      loc->lob_form = form;
      return 0;
    }
    default: return 932;
  }
}

sword OCIStmtFetch2(OCIStmt* stmthp, OCIError* errhp, ub4 nrows, ub2 orientation, sb4 fetch_offset, ub4 mode) {
  (void)fetch_offset, (void)mode;
  pthread_mutex_lock(&g_mu);
  int failed = enter("OCIStmtFetch2", errhp);
  if (valid(stmthp, OCI_HTYPE_STMT)) on_owner(((obj*)stmthp)->svc, "OCIStmtFetch2");
  obj* st = (obj*)stmthp;
  if (!valid(st, OCI_HTYPE_STMT) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  if (failed) {
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  if (orientation != OCI_FETCH_NEXT) fault("%s", "a fetch other than OCI_FETCH_NEXT");
  if (!st->executed || st->stmt_type != OCI_STMT_SELECT) {
    set_error((obj*)errhp, 24374, "ORA-24374: define not done before fetch or execute and fetch");
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  /* Once the end was reported, a further fetch is a fault but still answers OCI_NO_DATA, with 0
     rows, so that a loop ends. */
  if (st->done) {
    fault("%s", "a fetch after OCI_NO_DATA");
    st->rows_fetched = 0;
    pthread_mutex_unlock(&g_mu);
    return OCI_NO_DATA;
  }
  const qvfake_backend* b = g_backend;
  void* bst = st->backend_stmt;
  unsigned ncols = st->column_count;
  /* Backend calls run without the lock from here. The column count was read before, and the loop
     relies on the session's thread not executing or releasing this statement meanwhile. */
  pthread_mutex_unlock(&g_mu);
  ub4 got = 0;
  int r = 0;
  char err[1024] = {0};
  sword rc = OCI_SUCCESS;
  for (; got < nrows; ++got) {
    r = b->fetch(b->user, bst, err, sizeof err);
    /* 0 ends the rows and a negative result is an error. Rows stored before either are kept and
       counted in got. */
    if (r <= 0) break;
    for (unsigned c = 0; c < ncols; ++c) {
      struct define* d = &st->defines[c + 1];
      /* A column the caller did not define is skipped, and its value is not asked for. Columns
         count from 0 for the backend and from 1 in defines. */
      if (!d->used) continue;
      qvfake_value v;
      memset(&v, 0, sizeof v);
      b->value(b->user, bst, c, &v);
      /* fill() walks the object list and may change LOB locators, so it needs the lock that the
         backend call had to go without. */
      pthread_mutex_lock(&g_mu);
      int code = fill(d, got, &v, st->columns[c].charset_form);
      if (code == 932) fault("%s", "a value the column's define cannot take");
      /* A cut value, 1406, is told by its return code alone. Other cell errors also turn the fetch
         into a success with information, and the remaining cells are still filled. */
      if (code != 0 && code != 1406) rc = OCI_SUCCESS_WITH_INFO;
      pthread_mutex_unlock(&g_mu);
    }
  }
  pthread_mutex_lock(&g_mu);
  st->rows_fetched = got;
  if (r < 0) {
    set_error_line((obj*)errhp, err);
    rc = OCI_ERROR;
  } else if (got < nrows) {
    /* A batch that is not full ends the result: with 100 asked for and 30 left, this call returns
       OCI_NO_DATA and rows_fetched 30, so the caller must take those rows before stopping. With
       exactly 100 left it returns success, and the next call finds 0. */
    st->done = 1;
    rc = OCI_NO_DATA;
  } else if (rc == OCI_SUCCESS_WITH_INFO) {
    set_error((obj*)errhp, 24345, "ORA-24345: A Truncation or null fetch error occurred");
  }
  pthread_mutex_unlock(&g_mu);
  return rc;
}

/* ---- LOBs and date times ---- */

sword OCILobGetLength2(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, oraub8* lenp) {
  /* The length counts characters for a CLOB and bytes for a BLOB. A value set through
     qvfake_lob_length overrides both but leaves the content alone, so reads still end where the
     data does. */
  pthread_mutex_lock(&g_mu);
  int failed = enter("OCILobGetLength2", errhp);
  if (valid(svchp, OCI_HTYPE_SVCCTX)) on_owner(svchp, "OCILobGetLength2");
  obj* loc = (obj*)locp;
  if (!valid(svchp, OCI_HTYPE_SVCCTX) || !valid(loc, 1000 + OCI_DTYPE_LOB) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  if (failed) {
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  *lenp = g_lob_length ? g_lob_length
                       : (loc->lob_is_char ? (oraub8)utf8_chars(loc->lob, loc->lob_len) : (oraub8)loc->lob_len);
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

sword OCILobRead2(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, oraub8* byte_amtp, oraub8* char_amtp,
                  oraub8 offset, void* bufp, oraub8 bufl, ub1 piece, void* ctxp, void* cbfp, ub2 csid, ub1 csfrm) {
  (void)ctxp, (void)csid;
  pthread_mutex_lock(&g_mu);
  int failed = enter("OCILobRead2", errhp);
  if (valid(svchp, OCI_HTYPE_SVCCTX)) on_owner(svchp, "OCILobRead2");
  obj* loc = (obj*)locp;
  if (!valid(svchp, OCI_HTYPE_SVCCTX) || !valid(loc, 1000 + OCI_DTYPE_LOB) || !valid(errhp, OCI_HTYPE_ERROR)) {
    pthread_mutex_unlock(&g_mu);
    return OCI_INVALID_HANDLE;
  }
  if (failed) {
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  if (piece != OCI_ONE_PIECE || cbfp != NULL) fault("%s", "a LOB read other than one piece at a time");
  if (loc->lob_is_char && csfrm != loc->lob_form) fault("%s", "a CLOB read with another character set form than its column's");
  /* Offsets start at 1, so 0 is an error. */
  if (offset == 0) {
    set_error((obj*)errhp, 24801, "ORA-24801: illegal parameter value in OCI lob function");
    pthread_mutex_unlock(&g_mu);
    return OCI_ERROR;
  }
  /* Offsets and amounts count characters for a CLOB, bytes for a BLOB. */
  size_t start = 0;
  oraub8 skipped = 0;
  if (loc->lob_is_char) {
    /* Skips whole characters, each a lead byte and its continuation bytes. In "aéb", four bytes
       long, offset 3 skips two characters and starts at byte 3, the "b". */
    while (start < loc->lob_len && skipped < offset - 1) {
      ++start;
      while (start < loc->lob_len && (loc->lob[start] & 0xc0) == 0x80) ++start;
      ++skipped;
    }
  } else {
    start = offset - 1 < loc->lob_len ? (size_t)(offset - 1) : loc->lob_len;
  }
  /* Reading past the end gives amounts of 0 and OCI_NO_DATA. This also covers an empty LOB. */
  if (start >= loc->lob_len) {
    *byte_amtp = 0;
    if (char_amtp) *char_amtp = 0;
    pthread_mutex_unlock(&g_mu);
    return OCI_NO_DATA;
  }
  /* The amount is taken from char_amtp for a CLOB, which must then be given, and from byte_amtp
     for a BLOB, where char_amtp may be null. */
  oraub8 want = loc->lob_is_char ? *char_amtp : *byte_amtp;
  size_t end = start;
  oraub8 chars = 0;
  while (end < loc->lob_len && chars < want) {
    size_t next = end + 1;
    if (loc->lob_is_char)
      while (next < loc->lob_len && (loc->lob[next] & 0xc0) == 0x80) ++next;
    /* Stops before a character that does not fit whole: "aé" read into 2 bytes gives 1 byte and 1
       character. The next read then starts at a character boundary. */
    if (next - start > bufl) break;
    end = next;
    ++chars;
  }
  memcpy(bufp, loc->lob + start, end - start);
  *byte_amtp = end - start;
  if (char_amtp) *char_amtp = loc->lob_is_char ? chars : 0;
  pthread_mutex_unlock(&g_mu);
  return OCI_SUCCESS;
}

/* Checks the arguments the date time calls share and gives the descriptor, or NULL, which they
   answer with OCI_INVALID_HANDLE. Either a session or an environment handle will do, and any of
   the three timestamp kinds. */
static obj* datetime_of(const void* hndl, OCIError* err, const void* dt) {
  if (!valid(hndl, OCI_HTYPE_SESSION) && !valid(hndl, OCI_HTYPE_ENV)) return NULL;
  if (!valid(err, OCI_HTYPE_ERROR)) return NULL;
  obj* o = (obj*)dt;
  if (valid(o, 1000 + OCI_DTYPE_TIMESTAMP) || valid(o, 1000 + OCI_DTYPE_TIMESTAMP_TZ) ||
      valid(o, 1000 + OCI_DTYPE_TIMESTAMP_LTZ))
    return o;
  return NULL;
}

sword OCIDateTimeGetDate(void* hndl, OCIError* err, const OCIDateTime* date, sb2* yr, ub1* mnth, ub1* dy) {
  pthread_mutex_lock(&g_mu);
  enter("OCIDateTimeGetDate", err);
  obj* t = datetime_of(hndl, err, date);
  /* The caller's variables stay untouched when the descriptor is refused. */
  if (t) {
    *yr = (sb2)t->dt[0];
    *mnth = (ub1)t->dt[1];
    *dy = (ub1)t->dt[2];
  }
  pthread_mutex_unlock(&g_mu);
  return t ? OCI_SUCCESS : OCI_INVALID_HANDLE;
}

sword OCIDateTimeGetTime(void* hndl, OCIError* err, OCIDateTime* datetime, ub1* hr, ub1* mm, ub1* ss, ub4* fsec) {
  pthread_mutex_lock(&g_mu);
  enter("OCIDateTimeGetTime", err);
  obj* t = datetime_of(hndl, err, datetime);
  if (t) {
    *hr = (ub1)t->dt[3];
    *mm = (ub1)t->dt[4];
    *ss = (ub1)t->dt[5];
    *fsec = (ub4)t->dt[6];
  }
  pthread_mutex_unlock(&g_mu);
  return t ? OCI_SUCCESS : OCI_INVALID_HANDLE;
}

sword OCIDateTimeGetTimeZoneOffset(void* hndl, OCIError* err, const OCIDateTime* datetime, sb1* hr, sb1* mm) {
  pthread_mutex_lock(&g_mu);
  enter("OCIDateTimeGetTimeZoneOffset", err);
  obj* t = datetime_of(hndl, err, datetime);
  sword rc = OCI_INVALID_HANDLE;
  if (t && t->type == 1000 + OCI_DTYPE_TIMESTAMP) {
    /* A plain timestamp has no zone. */
    set_error((obj*)err, 1878, "ORA-01878: specified field not found in datetime or interval");
    rc = OCI_ERROR;
  } else if (t) {
    *hr = (sb1)t->dt[7];
    *mm = (sb1)t->dt[8];
    rc = OCI_SUCCESS;
  }
  pthread_mutex_unlock(&g_mu);
  return rc;
}

sword OCIDateTimeConstruct(void* hndl, OCIError* err, OCIDateTime* datetime, sb2 yr, ub1 mnth, ub1 dy, ub1 hr,
                           ub1 mm, ub1 ss, ub4 fsec, OraText* timezone, size_t timezone_length) {
  (void)timezone, (void)timezone_length;
  pthread_mutex_lock(&g_mu);
  enter("OCIDateTimeConstruct", err);
  obj* t = datetime_of(hndl, err, datetime);
  sword rc = OCI_INVALID_HANDLE;
  /* Each field is checked against its own fixed range and the descriptor stays unchanged on
     failure. The day may be up to 31 whatever the month. */
  if (t && (mnth < 1 || mnth > 12 || dy < 1 || dy > 31 || hr > 23 || mm > 59 || ss > 59 || fsec > 999999999u)) {
    set_error((obj*)err, 1858, "ORA-01858: a non-numeric character was found where a numeric was expected");
    rc = OCI_ERROR;
  } else if (t) {
    /* The zone fields are set to 0, as the timezone argument is ignored. */
    int32_t v[9] = {yr, mnth, dy, hr, mm, ss, (int32_t)fsec, 0, 0};
    memcpy(t->dt, v, sizeof v);
    rc = OCI_SUCCESS;
  }
  pthread_mutex_unlock(&g_mu);
  return rc;
}

/* ---- the built-in backend, for processes the tests cannot reach directly ----
   When QVFAKE_SCRIPT names a file and no backend was installed, statements are
   answered from it by exact text. Lines, fields separated by tabs:
     statement <sql>                   starts an entry (\n: a line break)
     column <name> <sqlt code> <size>  a result column
     row <value>...                    a row; \N is NULL
     rows <n>                          n rows made up: i, then "name i"
     count <n>                         the row count of a DML statement
     block                             waits for a break, then fails with ORA-01013
   Every statement run and, at exit, what is still allocated and what was misused
   go to QVFAKE_REPORT. */

typedef struct script_entry {
  /* The text after its \n marks became line breaks. A statement must equal it to the last
     character to be answered. */
  char* sql;
  unsigned ncols;
  qvfake_column cols[16];
  unsigned nrows;
  /* Each row has 16 cells, and a null pointer is a SQL NULL. */
  char*** rows;
  /* When not 0, this many made-up rows are returned in place of rows. */
  unsigned generated;
  uint64_t count;
  int block;
  struct script_entry* next;
} script_entry;

/* Has a lock of its own, so waiting for a break does not involve g_mu. broken stays set until an
   execute consumes it. */
typedef struct script_session {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int blocked, broken;
} script_session;

typedef struct script_cursor {
  script_session* session;
  script_entry* entry;
  char* sql;
  /* The number of rows fetched so far, so the current row is next - 1. */
  unsigned next;
  /* Holds a made-up value, which lasts until the next one is asked for. */
  char value[64];
} script_cursor;

static script_entry* g_script;
static int g_script_loaded;

/* Opens, appends and closes for each line, so what was reported survives a process that ends
   abruptly. Without QVFAKE_REPORT it does nothing, and fmt must take one string. */
static void report(const char* fmt, const char* a) {
  const char* path = getenv("QVFAKE_REPORT");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, fmt, a);
  fputc('\n', f);
  fclose(f);
}

static char* dup_range(const char* s, size_t n) {
  char* out = (char*)malloc(n + 1);
  memcpy(out, s, n);
  out[n] = 0;
  return out;
}

static void load_script(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return;
  char line[8192];
  script_entry* last = NULL;
  while (fgets(line, sizeof line, f)) {
    size_t len = strlen(line);
    while (len && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;
    /* Room for the keyword and 16 values. The splitting stops there, so further tabs stay inside
       the last field. */
    char* fields[17];
    unsigned nf = 0;
    char* p = line;
    fields[nf++] = p;
    /* Splits in place at each single tab, so two tabs in a row leave an empty field instead of
       shifting the values after it. */
    while (nf < 17 && (p = strchr(p, '\t')) != NULL) {
      *p++ = 0;
      fields[nf++] = p;
    }
    if (strcmp(fields[0], "statement") == 0 && nf >= 2) {
      script_entry* e = (script_entry*)calloc(1, sizeof(script_entry));
      /* Statements span lines: \n stands for a line break. */
      e->sql = dup_range(fields[1], strlen(fields[1]));
      char* w = e->sql;
      /* Rewrites the text in place. Two characters become one, so the write position cannot
         overtake the read position. */
      for (const char* r = e->sql; *r; ++r) {
        if (r[0] == '\\' && r[1] == 'n') {
          *w++ = '\n';
          ++r;
        } else {
          *w++ = *r;
        }
      }
      *w = 0;
      /* Entries are kept in file order. The search runs from the head, so of two entries with the
         same text the first one answers. */
      if (last) last->next = e;
      else g_script = e;
      last = e;
    } else if (!last) {
      /* Lines before the first statement belong to no entry and are ignored. */
      continue;
    } else if (strcmp(fields[0], "column") == 0 && nf >= 4 && last->ncols < 16) {
      qvfake_column* c = &last->cols[last->ncols++];
      snprintf(c->name, sizeof c->name, "%s", fields[1]);
      c->type = (uint16_t)atoi(fields[2]);
      c->size = (uint16_t)atoi(fields[3]);
      c->nullable = 1;
      c->charset_form = SQLCS_IMPLICIT;
    } else if (strcmp(fields[0], "row") == 0) {
      last->rows = (char***)realloc(last->rows, sizeof(char**) * (last->nrows + 1));
      /* Zeroed, so values missing at the end of a row read as NULL just as \N does. */
      char** r = (char**)calloc(16, sizeof(char*));
      for (unsigned i = 1; i < nf && i <= 16; ++i)
        r[i - 1] = strcmp(fields[i], "\\N") == 0 ? NULL : dup_range(fields[i], strlen(fields[i]));
      last->rows[last->nrows++] = r;
    } else if (strcmp(fields[0], "rows") == 0 && nf >= 2) {
      last->generated = (unsigned)atoi(fields[1]);
    } else if (strcmp(fields[0], "count") == 0 && nf >= 2) {
      last->count = (uint64_t)atoll(fields[1]);
    } else if (strcmp(fields[0], "block") == 0) {
      last->block = 1;
    }
  }
  fclose(f);
}

static int script_connect(void* user, const char* username, const char* password, const char* db, int external,
                          void** session, char* err, size_t cap) {
  (void)user, (void)password, (void)external;
  char what[1024];
  snprintf(what, sizeof what, "%s@%s", username, db);
  /* The report names the user and the database. The password is left out. */
  report("connect %s", what);
  /* The user name "denied" is always refused, which gives a script a login that fails. */
  if (strcmp(username, "denied") == 0) {
    snprintf(err, cap, "ORA-01017: invalid username/password; logon denied");
    return -1;
  }
  script_session* s = (script_session*)calloc(1, sizeof(script_session));
  pthread_mutex_init(&s->mu, NULL);
  pthread_cond_init(&s->cv, NULL);
  *session = s;
  return 0;
}

static void script_disconnect(void* user, void* session) {
  (void)user;
  script_session* s = (script_session*)session;
  report("%s", "disconnect");
  pthread_mutex_destroy(&s->mu);
  pthread_cond_destroy(&s->cv);
  free(s);
}

static int script_prepare(void* user, void* session, const char* sql, size_t len, void** stmt, char* err,
                          size_t cap) {
  (void)user, (void)err, (void)cap;
  /* Any text can be prepared. Whether the script knows it shows only at execute. */
  script_cursor* c = (script_cursor*)calloc(1, sizeof(script_cursor));
  c->session = (script_session*)session;
  /* Copied with a terminator, because the caller's text has only a length and is compared with
     strcmp later. */
  c->sql = dup_range(sql, len);
  *stmt = c;
  return 0;
}

static void script_release(void* user, void* stmt) {
  (void)user;
  script_cursor* c = (script_cursor*)stmt;
  free(c->sql);
  free(c);
}

static int script_execute(void* user, void* stmt, const qvfake_value* binds, unsigned count, char* err, size_t cap) {
  (void)user, (void)binds, (void)count;
  script_cursor* c = (script_cursor*)stmt;
  report("execute %s", c->sql);
  /* The search is exact, so a difference in blanks or case ends in ORA-00900. */
  script_entry* e = g_script;
  while (e && strcmp(e->sql, c->sql) != 0) e = e->next;
  if (!e) {
    snprintf(err, cap, "ORA-00900: invalid SQL statement");
    return -1;
  }
  script_session* s = c->session;
  pthread_mutex_lock(&s->mu);
  /* A break that came while nothing was running is still pending and cancels this execute, once. */
  if (s->broken) {
    s->broken = 0;
    pthread_mutex_unlock(&s->mu);
    snprintf(err, cap, "ORA-01013: user requested cancel of current operation");
    return -1;
  }
  if (e->block) {
    s->blocked = 1;
    while (!s->broken) pthread_cond_wait(&s->cv, &s->mu);
    /* The break is used up here, so the next execute on the session runs normally. */
    s->broken = 0;
    s->blocked = 0;
    pthread_mutex_unlock(&s->mu);
    snprintf(err, cap, "ORA-01013: user requested cancel of current operation");
    return -1;
  }
  pthread_mutex_unlock(&s->mu);
  c->entry = e;
  /* Executing again starts the rows from the beginning. */
  c->next = 0;
  return 0;
}

static unsigned script_describe(void* user, void* stmt, qvfake_column* out, unsigned cap) {
  (void)user;
  script_cursor* c = (script_cursor*)stmt;
  unsigned n = 0;
  /* Reads the entry chosen by execute, so it may be called only after one that succeeded. */
  for (; n < c->entry->ncols && n < cap; ++n) out[n] = c->entry->cols[n];
  return n;
}

static int script_fetch(void* user, void* stmt, char* err, size_t cap) {
  (void)user, (void)err, (void)cap;
  script_cursor* c = (script_cursor*)stmt;
  /* Made-up rows take precedence over listed ones. Fetching just advances the counter, and
     script_value finds the data. */
  unsigned total = c->entry->generated ? c->entry->generated : c->entry->nrows;
  if (c->next >= total) return 0;
  ++c->next;
  return 1;
}

static void script_value(void* user, void* stmt, unsigned column, qvfake_value* out) {
  (void)user;
  script_cursor* c = (script_cursor*)stmt;
  /* Requires a fetch that returned 1 before it: with next still 0 the subtraction would wrap. */
  unsigned row = c->next - 1;
  out->kind = QVFAKE_TEXT;
  if (c->entry->generated) {
    /* The first column is the row's number and every other one "name" with it, so the first row
       reads "1", "name 1". */
    if (column == 0) snprintf(c->value, sizeof c->value, "%u", row + 1);
    else snprintf(c->value, sizeof c->value, "name %u", row + 1);
    out->data = c->value;
    out->len = strlen(c->value);
    return;
  }
  const char* v = column < 16 ? c->entry->rows[row][column] : NULL;
  if (!v) {
    out->kind = QVFAKE_NULL;
    return;
  }
  out->data = v;
  out->len = strlen(v);
}

static int script_row_count(void* user, void* stmt, uint64_t* out, char* err, size_t cap) {
  (void)user, (void)err, (void)cap;
  script_cursor* c = (script_cursor*)stmt;
  *out = c->entry ? c->entry->count : 0;
  return 0;
}

static void script_out_clob(void* user, void* stmt, unsigned position, qvfake_value* out) {
  (void)user, (void)stmt, (void)position;
  /* The script format has no output CLOBs, so the caller's indicator becomes -1. */
  out->kind = QVFAKE_NULL;
}

static int script_commit(void* user, void* session, char* err, size_t cap) {
  (void)user, (void)session, (void)err, (void)cap;
  report("%s", "commit");
  return 0;
}

static int script_rollback(void* user, void* session, char* err, size_t cap) {
  (void)user, (void)session, (void)err, (void)cap;
  report("%s", "rollback");
  return 0;
}

static void script_interrupt(void* user, void* session) {
  (void)user;
  script_session* s = (script_session*)session;
  report("%s", "break");
  pthread_mutex_lock(&s->mu);
  /* Set under the session's lock whether or not an execute is waiting: a waiting one ends now,
     otherwise the next one is cancelled. */
  s->broken = 1;
  pthread_cond_broadcast(&s->cv);
  pthread_mutex_unlock(&s->mu);
}

/* Filled by position, so the order must follow the fields of qvfake_backend. The first is the user
   pointer, which these functions ignore. */
static const qvfake_backend g_script_backend = {
    NULL,           script_connect,   script_disconnect, script_prepare, script_release,
    script_execute, script_describe,  script_fetch,      script_value,   script_row_count,
    script_out_clob, script_commit,   script_rollback,   script_interrupt};

/* Runs while the library is being loaded, before any entry point can be called. A backend
   installed later through qvfake_set_backend replaces this one. */
__attribute__((constructor)) static void script_start(void) {
  const char* path = getenv("QVFAKE_SCRIPT");
  if (!path || g_script_loaded) return;
  /* Set even if the file cannot be opened. The script backend is then in place without entries,
     and each execute fails with ORA-00900. */
  g_script_loaded = 1;
  load_script(path);
  g_backend = &g_script_backend;
}

/* Runs when the library is unloaded or the process exits normally, and reports only when a script
   was in use. live counts all handles and descriptors not freed, the environments among them, so a
   client that cleaned up shows live=0. */
__attribute__((destructor)) static void script_end(void) {
  if (!g_script_loaded) return;
  char line[768];
  long live = 0;
  for (int i = 1; i < 2000; ++i) live += g_live[i];
  snprintf(line, sizeof line, "live=%ld env=%ld faults=%ld first=%s", live, g_live[OCI_HTYPE_ENV], g_faults,
           g_first_fault);
  report("end %s", line);
}
