// The input deck "KRT.dat", its overrides and checks, the agreement of all
// processes on the parameter lists, and the banner.
#pragma once
#include <cstdint>

#include "driver/driver.h"

inline constexpr int32_t KRT_MAX_VALUES = 20;

// The run's parameter lists, owned by the driver for the whole run.
struct KRT_deck_t {
  int32_t n_count, n[KRT_MAX_VALUES];
  int32_t nb_count, nb[KRT_MAX_VALUES];
  int32_t pmap;
  int32_t grid_count, p[KRT_MAX_VALUES], q[KRT_MAX_VALUES];
  int32_t pfact_count, pfact[KRT_MAX_VALUES];
  int32_t nbmin_count, nbmin[KRT_MAX_VALUES];
  int32_t ndiv_count, ndiv[KRT_MAX_VALUES];
  int32_t rfact_count, rfact[KRT_MAX_VALUES];
  int32_t bcast_count, bcast[KRT_MAX_VALUES];
  int32_t depth_count, depth[KRT_MAX_VALUES];
  int32_t swap, swap_threshold, l1_form, u_form, equil, align;
};

// The same lists by address, as KRT_pdinfo receives them.
struct KRT_deck_refs_t {
  int32_t *n_count, *n, *nb_count, *nb, *pmap, *grid_count, *p, *q, *pfact_count, *pfact,
      *nbmin_count, *nbmin, *ndiv_count, *ndiv, *rfact_count, *rfact, *bcast_count, *bcast,
      *depth_count, *depth, *swap, *swap_threshold, *l1_form, *u_form, *equil, *align;
};

KRT_deck_refs_t KRT_deck_refs_of(KRT_deck_t* deck);

// Reads the deck and the options into the lists, agrees them over the world
// communicator, checks every process runs rank 0's instruction-set level and
// prints the banner (rank 0). Collective; ends the process on any error.
void KRT_pdinfo(KRT_test_t* test, int32_t* n_count, int32_t* n, int32_t* nb_count, int32_t* nb,
                int32_t* pmap, int32_t* grid_count, int32_t* p, int32_t* q, int32_t* pfact_count,
                int32_t* pfact, int32_t* nbmin_count, int32_t* nbmin, int32_t* ndiv_count,
                int32_t* ndiv, int32_t* rfact_count, int32_t* rfact, int32_t* bcast_count,
                int32_t* bcast, int32_t* depth_count, int32_t* depth, int32_t* swap,
                int32_t* swap_threshold, int32_t* l1_form, int32_t* u_form, int32_t* equil,
                int32_t* align);

// The steps of KRT_pdinfo on their own.
// Rank 0's reading of the deck at path (built-in values when it cannot be
// opened); prints each error block and returns 1 after the first error, else 0.
int32_t KRT_deck_read(const char* path, int32_t nprocs, KRT_test_t* test,
                      const KRT_deck_refs_t& d);
// The values every process forces after reading.
void KRT_deck_force(const KRT_deck_refs_t& d);
// Banner and parameter listing on test->out.
void KRT_print_banner(const KRT_test_t* test, const KRT_deck_refs_t& d);
