// Page-swap watch: warns once when free swap has shrunk since the start of
// the run, a sign that N is too big for the node's memory.
#include <sys/sysinfo.h>

#include "base/global.h"
#include "base/report.h"
#include "node/node.h"
#include "node/seams.h"

namespace {
unsigned char swap_warned;
}

uint64_t KRT_free_swap_system() {
  struct sysinfo info {};
  sysinfo(&info);
  return (uint64_t)info.freeswap;
}

KRT_free_swap_fn KRT_free_swap_reader = KRT_free_swap_system;

void KRT_page_swap_rearm() { swap_warned = 0; }

void KRT_record_free_swap() { KRT_global.swap_free_start = KRT_free_swap_reader(); }

void KRT_check_page_swap() {
  uint64_t now = KRT_free_swap_reader();
  if (KRT_global.swap_free_start > now && !swap_warned) {
    KRT_print(1, "\nKRT warning[%s] : Page Swap happened (%ld MB). N may be too big.\n\n",
              KRT_global.host_name, (long)((KRT_global.swap_free_start - now) / 1048576));
    swap_warned = 1;
  }
}
