/* A stand-in for the memkind library with the entry points the memory
 * manager uses. Its behaviour is set by the environment of the process:
 *   FAKE_MEMKIND_VERSION  the version number it reports (default 1014000)
 *   FAKE_MEMKIND_FAIL_2M  set: requests for 2 MiB pages fail
 *   FAKE_MEMKIND_FAIL_4K  set: requests for 4 KiB pages fail
 * Built as "complete", "no_version" (no memkind_get_version) and "no_free"
 * (no hbw_free). */
#include <stddef.h>
#include <stdlib.h>

static int live_blocks;
static int calls_2m;
static int calls_4k;

#ifndef FAKE_MEMKIND_NO_VERSION
int memkind_get_version(void) {
  const char* v = getenv("FAKE_MEMKIND_VERSION");
  return v ? (int)strtol(v, NULL, 10) : 1014000;
}
#endif

int hbw_posix_memalign_psize(void** memptr, size_t alignment, size_t size, int pagesize) {
  if (pagesize == 2) {
    ++calls_2m;
    if (getenv("FAKE_MEMKIND_FAIL_2M")) return 12;
  } else if (pagesize == 1) {
    ++calls_4k;
    if (getenv("FAKE_MEMKIND_FAIL_4K")) return 12;
  } else {
    return 22;
  }
  if (posix_memalign(memptr, alignment, size) != 0) return 12;
  ++live_blocks;
  return 0;
}

#ifndef FAKE_MEMKIND_NO_FREE
void hbw_free(void* p) {
  if (!p) return;
  --live_blocks;
  free(p);
}
#endif

/* Read back by the tests. */
int fake_memkind_live_blocks(void) { return live_blocks; }
int fake_memkind_calls(int pagesize) { return pagesize == 2 ? calls_2m : calls_4k; }
