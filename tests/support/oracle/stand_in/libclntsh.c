/* A stand-in for the Oracle client library that fails to load as a client: every
   entry point the client layer resolves, doing nothing, built in variants that
   lack one entry point or need an absent libaio. */
#ifndef QV_STANDIN_MAJOR
#define QV_STANDIN_MAJOR 23
#endif

#ifdef QV_STANDIN_NEEDS_AIO
extern int qv_aio_marker(void);
#endif

void OCIClientVersion(int* version, int* release, int* update, int* port_release, int* port_update) {
  *version = QV_STANDIN_MAJOR;
  *release = 4;
  *update = 0;
  *port_release = 24;
  *port_update = 5;
}

int OCIEnvNlsCreate(void) { return -1; }
int OCIHandleFree(void) { return -1; }
int OCIHandleAlloc(void) { return -1; }
int OCIServerAttach(void) { return -1; }
int OCISessionBegin(void) {
#ifdef QV_STANDIN_NEEDS_AIO
  return qv_aio_marker();
#else
  return -1;
#endif
}
#ifndef QV_STANDIN_OMIT_BREAK
int OCIBreak(void) { return -1; }
#endif
int OCITransCommit(void) { return -1; }
int OCIDescriptorAlloc(void) { return -1; }
int OCIDescriptorFree(void) { return -1; }
int OCIAttrSet(void) { return -1; }
int OCIAttrGet(void) { return -1; }
int OCIParamGet(void) { return -1; }
int OCIErrorGet(void) { return -1; }
int OCIServerDetach(void) { return -1; }
int OCISessionEnd(void) { return -1; }
int OCIReset(void) { return -1; }
int OCITransRollback(void) { return -1; }
int OCIStmtPrepare2(void) { return -1; }
int OCIStmtRelease(void) { return -1; }
int OCIStmtExecute(void) { return -1; }
int OCIStmtFetch2(void) { return -1; }
int OCIBindByPos(void) { return -1; }
int OCIDefineByPos(void) { return -1; }
int OCILobGetLength2(void) { return -1; }
int OCILobRead2(void) { return -1; }
int OCIDateTimeGetDate(void) { return -1; }
int OCIDateTimeGetTime(void) { return -1; }
int OCIDateTimeGetTimeZoneOffset(void) { return -1; }
int OCIDateTimeConstruct(void) { return -1; }
