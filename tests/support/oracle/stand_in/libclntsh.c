/* A stand-in for the Oracle client library: the entry points the client layer
   resolves, doing nothing, and a chosen client version. Built by the tests in
   several variants (version, a missing entry point, a missing dependency). */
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
int OCIHandleAlloc(void) { return -1; }
int OCIHandleFree(void) { return -1; }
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
