/* The part of the Oracle client library's C interface (OCI) that the statement
   layer calls, written from the library's public documentation: no vendor header
   exists at build time. Every entry point is reached through dlsym on the library
   the loader opened, so each one here is a pointer type, not a prototype.

   Plain C so that the fake client library of the tests is compiled against the
   very same declarations (QV_OCI_PROTOTYPES makes them prototypes there). */
#ifndef QV_ORACLE_OCI_API_H
#define QV_ORACLE_OCI_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's scalar types (oratypes). */
typedef int32_t sword;
typedef uint8_t ub1;
typedef int8_t sb1;
typedef uint16_t ub2;
typedef int16_t sb2;
typedef uint32_t ub4;
typedef int32_t sb4;
typedef uint64_t oraub8;
typedef unsigned char OraText;

/* Opaque handles and descriptors. */
typedef struct OCIEnv OCIEnv;
typedef struct OCIError OCIError;
typedef struct OCISvcCtx OCISvcCtx;
typedef struct OCIServer OCIServer;
typedef struct OCISession OCISession;
typedef struct OCIStmt OCIStmt;
typedef struct OCIBind OCIBind;
typedef struct OCIDefine OCIDefine;
typedef struct OCIParam OCIParam;
typedef struct OCILobLocator OCILobLocator;
typedef struct OCIDateTime OCIDateTime;
typedef struct OCISnapshot OCISnapshot;

/* Return codes. */
#define OCI_SUCCESS 0
#define OCI_SUCCESS_WITH_INFO 1
#define OCI_NO_DATA 100
#define OCI_ERROR (-1)
#define OCI_INVALID_HANDLE (-2)
#define OCI_NEED_DATA 99
#define OCI_STILL_EXECUTING (-3123)

/* Modes. */
#define OCI_DEFAULT 0u
#define OCI_THREADED 1u
#define OCI_OBJECT 2u

/* Handle types. */
#define OCI_HTYPE_ENV 1u
#define OCI_HTYPE_ERROR 2u
#define OCI_HTYPE_SVCCTX 3u
#define OCI_HTYPE_STMT 4u
#define OCI_HTYPE_BIND 5u
#define OCI_HTYPE_DEFINE 6u
#define OCI_HTYPE_SERVER 8u
#define OCI_HTYPE_SESSION 9u

/* Descriptor types. */
#define OCI_DTYPE_LOB 50u
#define OCI_DTYPE_PARAM 53u
#define OCI_DTYPE_TIMESTAMP 68u
#define OCI_DTYPE_TIMESTAMP_TZ 69u
#define OCI_DTYPE_TIMESTAMP_LTZ 70u

/* Attributes (numbers are per handle type, so some repeat). */
#define OCI_ATTR_DATA_SIZE 1u
#define OCI_ATTR_DATA_TYPE 2u
#define OCI_ATTR_NAME 4u
#define OCI_ATTR_PRECISION 5u
#define OCI_ATTR_SCALE 6u
#define OCI_ATTR_IS_NULL 7u
#define OCI_ATTR_SERVER 6u
#define OCI_ATTR_SESSION 7u
#define OCI_ATTR_PREFETCH_ROWS 11u
#define OCI_ATTR_PARAM_COUNT 18u
#define OCI_ATTR_USERNAME 22u
#define OCI_ATTR_PASSWORD 23u
#define OCI_ATTR_STMT_TYPE 24u
#define OCI_ATTR_CHARSET_FORM 32u
#define OCI_ATTR_ROWS_FETCHED 197u
#define OCI_ATTR_UB8_ROW_COUNT 457u

/* Credentials, syntax, fetch orientation, statement types, LOB pieces. */
#define OCI_CRED_RDBMS 1u
#define OCI_CRED_EXT 2u
#define OCI_NTV_SYNTAX 1u
#define OCI_FETCH_NEXT 2u
#define OCI_STMT_SELECT 1u
#define OCI_ONE_PIECE 0u
#define SQLCS_IMPLICIT 1u
#define SQLCS_NCHAR 2u
/* The character set id of AL32UTF8. */
#define QV_OCI_AL32UTF8 873u

/* External data types (SQLT_*): what describe reports and what binds and
   defines ask for. */
#define SQLT_CHR 1u
#define SQLT_NUM 2u
#define SQLT_INT 3u
#define SQLT_FLT 4u
#define SQLT_STR 5u
#define SQLT_VNU 6u
#define SQLT_LNG 8u
#define SQLT_RID 11u
#define SQLT_DAT 12u
#define SQLT_BFLOAT 21u
#define SQLT_BDOUBLE 22u
#define SQLT_BIN 23u
#define SQLT_LBI 24u
#define SQLT_AFC 96u
#define SQLT_IBFLOAT 100u
#define SQLT_IBDOUBLE 101u
#define SQLT_RDD 104u
#define SQLT_NTY 108u
#define SQLT_REF 110u
#define SQLT_CLOB 112u
#define SQLT_BLOB 113u
#define SQLT_BFILEE 114u
#define SQLT_RSET 116u
#define SQLT_JSON 119u
#define SQLT_TIMESTAMP 187u
#define SQLT_TIMESTAMP_TZ 188u
#define SQLT_INTERVAL_YM 189u
#define SQLT_INTERVAL_DS 190u
#define SQLT_UROWID 208u
#define SQLT_TIMESTAMP_LTZ 232u
#define SQLT_BOL 252u

/* OCIClientVersion: the five numbers of the loaded client. */
typedef void (*OCIClientVersion_fn)(sword* major, sword* minor, sword* update, sword* patch, sword* port_update);
/* OCIEnvNlsCreate: the environment, with its character sets. */
typedef sword (*OCIEnvNlsCreate_fn)(OCIEnv** envp, ub4 mode, void* ctxp, void* (*malocfp)(void*, size_t),
                                    void* (*ralocfp)(void*, void*, size_t), void (*mfreefp)(void*, void*),
                                    size_t xtramem_sz, void** usrmempp, ub2 charset, ub2 ncharset);
/* OCIHandleAlloc / OCIHandleFree. */
typedef sword (*OCIHandleAlloc_fn)(const void* parenth, void** hndlpp, ub4 type, size_t xtramem_sz, void** usrmempp);
typedef sword (*OCIHandleFree_fn)(void* hndlp, ub4 type);
/* OCIDescriptorAlloc / OCIDescriptorFree. */
typedef sword (*OCIDescriptorAlloc_fn)(const void* parenth, void** descpp, ub4 type, size_t xtramem_sz,
                                       void** usrmempp);
typedef sword (*OCIDescriptorFree_fn)(void* descp, ub4 type);
/* OCIAttrSet / OCIAttrGet. */
typedef sword (*OCIAttrSet_fn)(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype,
                               OCIError* errhp);
typedef sword (*OCIAttrGet_fn)(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep, ub4 attrtype,
                               OCIError* errhp);
/* OCIParamGet: a column's parameter descriptor, positions from 1. */
typedef sword (*OCIParamGet_fn)(const void* hndlp, ub4 htype, OCIError* errhp, void** parmdpp, ub4 pos);
/* OCIErrorGet: the error record (code and text) of the last failing call. */
typedef sword (*OCIErrorGet_fn)(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep, OraText* bufp,
                                ub4 bufsiz, ub4 type);
/* OCIServerAttach / OCIServerDetach. */
typedef sword (*OCIServerAttach_fn)(OCIServer* srvhp, OCIError* errhp, const OraText* dblink, sb4 dblink_len,
                                    ub4 mode);
typedef sword (*OCIServerDetach_fn)(OCIServer* srvhp, OCIError* errhp, ub4 mode);
/* OCISessionBegin / OCISessionEnd. */
typedef sword (*OCISessionBegin_fn)(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 credt, ub4 mode);
typedef sword (*OCISessionEnd_fn)(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 mode);
/* OCIBreak / OCIReset: interrupt the running call from another thread. */
typedef sword (*OCIBreak_fn)(void* hndlp, OCIError* errhp);
typedef sword (*OCIReset_fn)(void* hndlp, OCIError* errhp);
/* OCITransCommit / OCITransRollback. */
typedef sword (*OCITransCommit_fn)(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);
typedef sword (*OCITransRollback_fn)(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);
/* OCIStmtPrepare2 / OCIStmtRelease. */
typedef sword (*OCIStmtPrepare2_fn)(OCISvcCtx* svchp, OCIStmt** stmthp, OCIError* errhp, const OraText* stmttext,
                                    ub4 stmt_len, const OraText* key, ub4 keylen, ub4 language, ub4 mode);
typedef sword (*OCIStmtRelease_fn)(OCIStmt* stmthp, OCIError* errhp, const OraText* key, ub4 keylen, ub4 mode);
/* OCIStmtExecute: iters 0 for a query (rows come by fetch), 1 otherwise. */
typedef sword (*OCIStmtExecute_fn)(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters, ub4 rowoff,
                                   const OCISnapshot* snap_in, OCISnapshot* snap_out, ub4 mode);
/* OCIStmtFetch2. */
typedef sword (*OCIStmtFetch2_fn)(OCIStmt* stmthp, OCIError* errhp, ub4 nrows, ub2 orientation, sb4 fetch_offset,
                                  ub4 mode);
/* OCIBindByPos. */
typedef sword (*OCIBindByPos_fn)(OCIStmt* stmtp, OCIBind** bindpp, OCIError* errhp, ub4 position, void* valuep,
                                 sb4 value_sz, ub2 dty, void* indp, ub2* alenp, ub2* rcodep, ub4 maxarr_len,
                                 ub4* curelep, ub4 mode);
/* OCIDefineByPos. */
typedef sword (*OCIDefineByPos_fn)(OCIStmt* stmtp, OCIDefine** defnpp, OCIError* errhp, ub4 position, void* valuep,
                                   sb4 value_sz, ub2 dty, void* indp, ub2* rlenp, ub2* rcodep, ub4 mode);
/* OCILobGetLength2: characters for a CLOB, bytes for a BLOB. */
typedef sword (*OCILobGetLength2_fn)(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, oraub8* lenp);
/* OCILobRead2 (offsets from 1, in characters for a CLOB). */
typedef sword (*OCILobRead2_fn)(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, oraub8* byte_amtp,
                                oraub8* char_amtp, oraub8 offset, void* bufp, oraub8 bufl, ub1 piece, void* ctxp,
                                void* cbfp, ub2 csid, ub1 csfrm);
/* OCIDateTimeGetDate / OCIDateTimeGetTime / OCIDateTimeGetTimeZoneOffset /
   OCIDateTimeConstruct. */
typedef sword (*OCIDateTimeGetDate_fn)(void* hndl, OCIError* err, const OCIDateTime* date, sb2* yr, ub1* mnth,
                                       ub1* dy);
typedef sword (*OCIDateTimeGetTime_fn)(void* hndl, OCIError* err, OCIDateTime* datetime, ub1* hr, ub1* mm, ub1* ss,
                                       ub4* fsec);
typedef sword (*OCIDateTimeGetTimeZoneOffset_fn)(void* hndl, OCIError* err, const OCIDateTime* datetime, sb1* hr,
                                                 sb1* mm);
typedef sword (*OCIDateTimeConstruct_fn)(void* hndl, OCIError* err, OCIDateTime* datetime, sb2 yr, ub1 mnth, ub1 dy,
                                         ub1 hr, ub1 mm, ub1 ss, ub4 fsec, OraText* timezone, size_t timezone_length);

/* Every entry point the layer resolves, as X(name): the loader's table and the
   fake library's exports come from this one list. */
#define QV_OCI_ENTRY_POINTS(X)                                                                                  \
  X(OCIClientVersion)                                                                                           \
  X(OCIEnvNlsCreate)                                                                                            \
  X(OCIHandleAlloc)                                                                                             \
  X(OCIHandleFree)                                                                                              \
  X(OCIDescriptorAlloc)                                                                                         \
  X(OCIDescriptorFree)                                                                                          \
  X(OCIAttrSet)                                                                                                 \
  X(OCIAttrGet)                                                                                                 \
  X(OCIParamGet)                                                                                                \
  X(OCIErrorGet)                                                                                                \
  X(OCIServerAttach)                                                                                            \
  X(OCIServerDetach)                                                                                            \
  X(OCISessionBegin)                                                                                            \
  X(OCISessionEnd)                                                                                              \
  X(OCIBreak)                                                                                                   \
  X(OCIReset)                                                                                                   \
  X(OCITransCommit)                                                                                             \
  X(OCITransRollback)                                                                                           \
  X(OCIStmtPrepare2)                                                                                            \
  X(OCIStmtRelease)                                                                                             \
  X(OCIStmtExecute)                                                                                             \
  X(OCIStmtFetch2)                                                                                              \
  X(OCIBindByPos)                                                                                               \
  X(OCIDefineByPos)                                                                                             \
  X(OCILobGetLength2)                                                                                           \
  X(OCILobRead2)                                                                                                \
  X(OCIDateTimeGetDate)                                                                                         \
  X(OCIDateTimeGetTime)                                                                                         \
  X(OCIDateTimeGetTimeZoneOffset)                                                                               \
  X(OCIDateTimeConstruct)

#ifdef QV_OCI_PROTOTYPES
/* A library implementing the interface declares each entry point with the
   pointer type's own signature, so a mismatch fails to compile. */
#define QV_OCI_PROTOTYPE(name) extern __typeof__(*(name##_fn)0) name;
QV_OCI_ENTRY_POINTS(QV_OCI_PROTOTYPE)
#undef QV_OCI_PROTOTYPE
#endif

#ifdef __cplusplus
}
#endif

#endif
