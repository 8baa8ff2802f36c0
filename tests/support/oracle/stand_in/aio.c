/* Stands in for libaio at link time only; it is absent when the library loads. */
int qv_aio_marker(void) { return 0; }
