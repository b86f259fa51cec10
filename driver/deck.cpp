/*
 * Rank 0 reads the input deck line by line into the parameter lists behind a KRT_deck_refs_t,
 * applying the opt_n, opt_nb, opt_p and opt_q overrides and the update-kernel NB limit; several
 * deck lines are read only to keep the position, and their values are fixed. KRT_pdinfo then runs
 * one collective sequence on every process: force the fixed values, agree on the error flag with a
 * max reduction, take eps and the threshold, broadcast a 16-int header of counts and scalars, stop
 * everywhere on an architecture-level mismatch, and broadcast one message of list values. The
 * header must arrive first, because receivers size and lay out the value message from its counts.
 * Rank 0 alone then prints the banner.
 */
#include "driver/deck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/global.h"
#include "base/report.h"
#include "comm/mpi.h"
#include "service/service.h"
#include "solver/collectives.h"
#include "solver/error.h"
#include "solver/grid.h"
#include "solver/machine.h"

namespace {

constexpr const char* kFunction = "KRT_pdinfo";
constexpr const char* kDeckName = "KRT.dat";
// fgets keeps at most 253 characters plus the terminator; the rest of a longer line is read as the
// next line, which shifts every later field.
constexpr int32_t kLineSize = 254;   // one deck line: at most 253 characters
constexpr int32_t kTokenSize = 256;  // a token never exceeds its line
// The width of 255 leaves room for the terminator in the 256-byte token, so no scan overflows it.
constexpr const char* kTokenFormat = "%255s";

// Header broadcast by rank 0, 16 ints.
struct KRT_deck_header_t {
  // The field order is the wire layout of the 16-int broadcast, and both fill_header and
  // take_header depend on it.
  int32_t n_count, nb_count, pmap_col_major, grid_count, pfact_count, nbmin_count, ndiv_count,
      rfact_count, bcast_count, depth_count, swap_threshold, l1_form, u_form, equil, align,
      arch_level;
};
// 16 fields of 4 bytes each; the broadcast in KRT_pdinfo sends exactly 16 KRT_TYPE_INT values.
static_assert(sizeof(KRT_deck_header_t) == 64);

// KRT_print takes its stream as an int64_t, so the FILE pointer is passed through as an integer.
int64_t stream_of(FILE* f) { return reinterpret_cast<int64_t>(f); }

// One line of the deck; an input that ends early reads as empty lines.
struct deck_reader_t {
  FILE* f;
  char line[kLineSize];
  char token[kTokenSize];
  int32_t pos;  // scan position of a multi-value line

  void next() {
    // At end of input or on a read error the line becomes empty, so later fields read as empty
    // tokens and their integers as 0; an empty count line then fails read_count.
    if (!std::fgets(line, sizeof line, f)) line[0] = 0;
    pos = 0;
  }
  // First run of non-blanks at or after position at (empty when there is none).
  const char* scan_at(int32_t at) {
    // The token is cleared first, so the result is empty when the scan stores nothing.
    token[0] = 0;
    scan_string(line + at, kTokenFormat, token);
    return token;
  }
  const char* first() { return scan_at(0); }
  // Base-10 strtol stops at the first non-digit; an empty or non-numeric token gives 0.
  int32_t first_int() { return (int32_t)std::strtol(first(), nullptr, 10); }
  // The next value of a multi-value line: the position moves on by the token's
  // length plus one from where this scan started (not from the token's end),
  // and never past the line's end.
  int32_t next_int() {
    int32_t at = pos;
    int32_t v = (int32_t)std::strtol(scan_at(at), nullptr, 10);
    int32_t len = (int32_t)std::strlen(line);
    // For "100 200", the first call scans from 0 and moves pos to 0+3+1 = 4, and the second scans
    // "200" from 4 and moves pos to 8.
    pos = at + (int32_t)strnlen_s(token, 256) + 1;
    // The clamp keeps line+pos inside the string, so later calls scan the empty tail and return 0.
    if (pos > len) pos = len;
    return v;
  }
};

// line is the location given to KRT_print_error, not a line of the deck.
void error(int32_t line, const char* text) { KRT_print_error(2, line, kFunction, "%s", text); }

// A count line: 1 .. KRT_MAX_VALUES, else the error block of `line`.
bool read_count(deck_reader_t& r, int32_t* count, int32_t line, const char* text) {
  *count = r.first_int();
  // A count above KRT_MAX_VALUES would overrun the 20-entry arrays of KRT_deck_t; an empty line
  // gives 0 and fails here too.
  if (*count >= 1 && *count <= KRT_MAX_VALUES) return true;
  error(line, text);
  return false;
}

// The next line's count values, each at least `least`, else the error block
// of `line`.
bool read_values(deck_reader_t& r, int32_t count, int32_t* v, int32_t least, int32_t line,
                 const char* text) {
  // The values sit on the line after the count line, so the reader moves to that line first.
  r.next();
  for (int32_t i = 0; i < count; ++i) {
    v[i] = r.next_int();
    // Stops at the first value below least and leaves the later entries untouched.
    if (v[i] < least) return error(line, text), false;
  }
  return true;
}

// Used only when the deck cannot be opened; bcast, depth, swap and the forms are left to
// KRT_deck_force, which KRT_pdinfo calls right after.
void set_defaults(KRT_test_t* test, const KRT_deck_refs_t& d) {
  test->out = stdout;
  KRT_report_watch(stdout, "standard output");
  *d.n_count = 1, d.n[0] = 100;
  *d.nb_count = 1, d.nb[0] = 128;
  *d.pmap = KRT_ROW_MAJOR;
  *d.grid_count = 1, d.p[0] = 1, d.q[0] = 1;
  test->threshold = 16.0;
  *d.pfact_count = 1, d.pfact[0] = KRT_FACT_RIGHT;
  *d.nbmin_count = 1, d.nbmin[0] = 2;
  *d.ndiv_count = 1, d.ndiv[0] = 2;
  *d.rfact_count = 1, d.rfact[0] = KRT_FACT_RIGHT;
  *d.align = 8;
}

// Lines 1 to 31; returns 1 at the first error.
int32_t read_lines(deck_reader_t& r, int32_t nprocs, KRT_test_t* test, const KRT_deck_refs_t& d) {
  // Same size as the token, so the copy from r.first() is never cut short.
  char file_name[kTokenSize];
  r.next();  // 1, 2: free text
  r.next();
  r.next();  // 3: output file name
  // Copied now because the next call to next() overwrites line and token.
  std::snprintf(file_name, sizeof file_name, "%s", r.first());
  r.next();  // 4: output selector
  int32_t sel = r.first_int();
  // 6 selects standard output and 7 standard error; any other value, including 0 from an empty
  // line, opens the named file with "w", which empties it.
  if (sel == 6) {
    test->out = stdout;
  } else if (sel == 7) {
    test->out = stderr;
  } else {
    FILE* f = std::fopen(file_name, "w");
    if (!f) {
      KRT_print_error(2, 351, kFunction, "cannot open file %s.", file_name);
      return 1;
    }
    test->out = f;
  }
  KRT_report_watch(test->out, sel == 6   ? "standard output"
                              : sel == 7 ? "standard error"
                                         : file_name);

  r.next();  // 5, 6: N
  // An override replaces the whole list with one value; the count line was already read, and the
  // values line is skipped so later lines keep their place.
  if (opt_n >= 1) {
    *d.n_count = 1, d.n[0] = opt_n;
    r.next();
  } else if (!read_count(r, d.n_count, 368,
                         "Number of values of N is less than 1 or greater than 20") ||
             !read_values(r, *d.n_count, d.n, 0, 387, "Value of N less than 0")) {
    return 1;
  }

  r.next();  // 7, 8: NB
  if (opt_nb >= 1) {
    *d.nb_count = 1, d.nb[0] = opt_nb;
    r.next();
  } else if (!read_count(r, d.nb_count, 403,
                         "Number of values of NB is less than 1 or greater than 20") ||
             !read_values(r, *d.nb_count, d.nb, 1, 422, "Value of NB less than 1")) {
    return 1;
  }
  // The update kernels take at most upd_kb columns a panel.
  const int32_t kb = KRT_global.kernels.upd_kb;
  // With upd_kb 64 and an NB list of 128 and 32, the list becomes 64 and 32; an upd_kb below 1
  // turns the limit off.
  for (int32_t i = 0; i < *d.nb_count; ++i)
    if (kb >= 1 && d.nb[i] > kb) d.nb[i] = kb;

  r.next();  // 9: PMAP
  *d.pmap = r.first_int() == 1 ? KRT_COLUMN_MAJOR : KRT_ROW_MAJOR;

  r.next();  // 10, 11, 12: grids
  // Both overrides must be set; then the count line has been read and the P and Q lines are
  // skipped.
  if (opt_p >= 1 && opt_q >= 1) {
    *d.grid_count = 1, d.p[0] = opt_p, d.q[0] = opt_q;
    r.next();
    r.next();
  } else if (!read_count(r, d.grid_count, 443,
                         "Number of values of grids is less than 1 or greater than 20") ||
             !read_values(r, *d.grid_count, d.p, 1, 462, "Value of P less than 1") ||
             !read_values(r, *d.grid_count, d.q, 1, 480, "Value of Q less than 1")) {
    return 1;
  }
  int64_t largest = 0;
  for (int32_t i = 0; i < *d.grid_count; ++i) {
    int64_t pq = (int64_t)d.p[i] * d.q[i];
    if (pq > largest) largest = pq;
  }
  // A 2 by 4 grid needs 8 processes, so with nprocs 6 the deck is rejected.
  if (largest > nprocs) {
    // The product of two 32-bit values may not fit 32 bits.
    KRT_print_error(2, 496, kFunction, "Need at least %lld processes for these tests",
                    (long long)largest);
    return 1;
  }

  r.next();  // 13: threshold
  // An empty line gives 0.0, and KRT_print_banner then leaves out the residual-check text.
  test->threshold = std::strtod(r.first(), nullptr);

  r.next();  // 14, 15: PFACT; every variant runs the right-looking factorization
  if (!read_count(r, d.pfact_count, 512,
                  "number of values of PFACT is less than 1 or greater than 20"))
    return 1;
  r.next();
  // The values are read only to move along the line; each entry becomes KRT_FACT_RIGHT, while the
  // count is kept from the deck.
  for (int32_t i = 0; i < *d.pfact_count; ++i) {
    r.next_int();
    d.pfact[i] = KRT_FACT_RIGHT;
  }

  r.next();  // 16, 17: NBMIN, one value
  // The count line is read and its value discarded: NBMIN always has one value.
  r.first();
  *d.nbmin_count = 1;
  r.next();
  d.nbmin[0] = r.first_int();
  if (d.nbmin[0] < 1) return error(547, "Value of NBMIN less than 1"), 1;

  r.next();  // 18, 19: NDIV, one value
  *d.ndiv_count = 1;
  r.next();
  d.ndiv[0] = r.first_int();
  if (d.ndiv[0] < 2) return error(571, "Value of NDIV less than 2"), 1;

  // The count line and the values line are read and ignored.
  r.next();  // 20, 21: RFACT
  *d.rfact_count = 1;
  r.next();
  r.first();
  d.rfact[0] = KRT_FACT_RIGHT;

  r.next();  // 22, 23: BCAST
  *d.bcast_count = 1;
  r.next();
  r.first();
  d.bcast[0] = KRT_BCAST_1RING;

  r.next();  // 24, 25: DEPTH
  *d.depth_count = 1;
  r.next();
  d.depth[0] = r.first_int();
  if (d.depth[0] < 0) return error(647, "Value of DEPTH less than 0"), 1;

  // KRT_deck_force sets swap, its threshold, both forms and equil, so these lines are only
  // consumed.
  for (int32_t line = 26; line <= 30; ++line) {  // SWAP .. EQUIL, all forced
    r.next();
    r.first();
  }
  r.next();  // 31: ALIGN
  int32_t align = r.first_int();
  *d.align = align >= 1 ? align : 4;
  return 0;
}

}  // namespace

// The references point into k, so they are valid only while k lives.
KRT_deck_refs_t KRT_deck_refs_of(KRT_deck_t* k) {
  return {&k->n_count,
          k->n,
          &k->nb_count,
          k->nb,
          &k->pmap,
          &k->grid_count,
          k->p,
          k->q,
          &k->pfact_count,
          k->pfact,
          &k->nbmin_count,
          k->nbmin,
          &k->ndiv_count,
          k->ndiv,
          &k->rfact_count,
          k->rfact,
          &k->bcast_count,
          k->bcast,
          &k->depth_count,
          k->depth,
          &k->swap,
          &k->swap_threshold,
          &k->l1_form,
          &k->u_form,
          &k->equil,
          &k->align};
}

int32_t KRT_deck_read(const char* path, int32_t nprocs, KRT_test_t* test,
                      const KRT_deck_refs_t& d) {
  deck_reader_t r;
  r.f = std::fopen(path, "r");
  if (!r.f) {
    // Not an error of the run: the built-in values are used.
    KRT_print_error(2, 332, kFunction, "cannot open file %s", kDeckName);
    set_defaults(test, d);
    return 0;
  }
  int32_t err = read_lines(r, nprocs, test, d);
  // The deck is closed whether read_lines failed or not; an output file it opened stays in
  // test->out.
  std::fclose(r.f);
  return err;
}

// Runs on every process after rank 0's read; the scalars set here reach the other ranks in the
// header, and swap and the lists reach them in the value message.
void KRT_deck_force(const KRT_deck_refs_t& d) {
  *d.bcast_count = 1, d.bcast[0] = KRT_BCAST_1RING;
  *d.l1_form = 1;
  *d.u_form = 1;
  *d.equil = 0;
  *d.depth_count = 1, d.depth[0] = 0;
  *d.swap = KRT_SWAP_BINARY_EXCHANGE;
  *d.swap_threshold = 1;
}

namespace {

// Each code maps to a fixed-width label; a code in neither range prints nothing.
const char* variant_name(int32_t code) {
  static constexpr const char* fact[] = {"    Left ", "   Crout ", "   Right "};
  static constexpr const char* bcast[] = {"   1ring ", "  1ringM ", "   2ring ",
                                          "  2ringM ", "   Blong ", "  BlongM "};
  if (code >= KRT_FACT_LEFT && code <= KRT_FACT_RIGHT) return fact[code - KRT_FACT_LEFT];
  if (code >= KRT_BCAST_1RING && code <= KRT_BCAST_LONG_M) return bcast[code - KRT_BCAST_1RING];
  return "";
}

// label, then the values, eight to an output line.
template <typename Print>
void listing(int64_t out, const char* label, int32_t count, const int32_t* v, Print print) {
  KRT_print(out, "%s", label);
  for (int32_t i = 0; i < count; ++i) {
    // A break before the 9th and 17th values: 20 values print as rows of 8, 8 and 4.
    if (i == 8 || i == 16) KRT_print(out, "\n        ");
    print(v[i]);
  }
}

void values(int64_t out, const char* label, int32_t count, const int32_t* v) {
  listing(out, label, count, v, [out](int32_t x) { KRT_print(out, "%8d ", x); });
}

void names(int64_t out, const char* label, int32_t count, const int32_t* v) {
  listing(out, label, count, v, [out](int32_t x) { KRT_print(out, "%s", variant_name(x)); });
}

}  // namespace

void KRT_print_banner(const KRT_test_t* test, const KRT_deck_refs_t& d) {
  const int64_t out = stream_of(test->out);
  const char* eq = "========================================";
  const char* dash = "----------------------------------------";
  KRT_print(out, "%s%s\n", eq, eq);
  KRT_print(out, "%s%s\n", "Brennolix 2.3  --  High-Performance Tarvola benchmark  --  ",
            " December 2, 2018");
  KRT_print(out, "%s%s\n", "Written by the two original authors of the benchmark, ",
            "at their research laboratory");
  KRT_print(out, "%s%s\n", "Modified by its first maintainer, ", "at a partner institution");
  KRT_print(out, "%s%s\n", "Modified by its second maintainer, ", "at a partner institution");
  KRT_print(out, "%s%s\n", eq, eq);
  KRT_print(out, "\n%s\n", "An explanation of the input/output parameters follows:");
  for (const char* s :
       {"T/V    : Wall time / encoded variant.", "N      : The order of the coefficient matrix A.",
        "NB     : The partitioning blocking factor.", "P      : The number of process rows.",
        "Q      : The number of process columns.",
        "Time   : Time in seconds to solve the linear system."})
    KRT_print(out, "%s\n", s);
  KRT_print(out, "%s\n\n", "Gflops : Rate of execution for solving the linear system.");
  KRT_print(out, "%s\n", "The following parameter values will be used:");

  values(out, "\nN      :", *d.n_count, d.n);
  values(out, "\nNB     :", *d.nb_count, d.nb);
  KRT_print(out, "\nPMAP   :");
  KRT_print(
      out, "%s",
      *d.pmap == KRT_ROW_MAJOR ? " Row-major process mapping" : " Column-major process mapping");
  values(out, "\nP      :", *d.grid_count, d.p);
  values(out, "\nQ      :", *d.grid_count, d.q);
  names(out, "\nPFACT  :", *d.pfact_count, d.pfact);
  values(out, "\nNBMIN  :", *d.nbmin_count, d.nbmin);
  values(out, "\nNDIV   :", *d.ndiv_count, d.ndiv);
  names(out, "\nRFACT  :", *d.rfact_count, d.rfact);
  names(out, "\nBCAST  :", *d.bcast_count, d.bcast);
  values(out, "\nDEPTH  :", *d.depth_count, d.depth);
  KRT_print(out, "\nSWAP   :");
  if (*d.swap == KRT_SWAP_BINARY_EXCHANGE)
    KRT_print(out, " Binary-exchange");
  else if (*d.swap == KRT_SWAP_LONG)
    KRT_print(out, " Spread-roll (long)");
  else if (*d.swap == KRT_SWAP_MIX)
    KRT_print(out, " Mix (threshold = %d)", *d.swap_threshold);
  KRT_print(out, "\nL1     :");
  KRT_print(out, "%s", *d.l1_form ? " no-transposed form" : " transposed form");
  KRT_print(out, "\nU      :");
  KRT_print(out, "%s", *d.u_form ? " no-transposed form" : " transposed form");
  KRT_print(out, "\nEQUIL  :");
  KRT_print(out, "%s", *d.equil ? " yes" : " no");
  KRT_print(out, "\nALIGN  : %d double precision words", *d.align);
  KRT_print(out, "\n\n");

  // A threshold of zero or less leaves out the whole residual-check explanation.
  if (test->threshold > 0.0) {
    KRT_print(out, "%s%s\n\n", dash, dash);
    KRT_print(out, "%s\n", "- The matrix A is randomly generated for each test.");
    KRT_print(out, "%s\n", "- The following scaled residual check will be computed:");
    KRT_print(out, "%s\n",
              "      ||Ax-b||_oo / ( eps * ( || x ||_oo * || A ||_oo + || b ||_oo ) * N )");
    KRT_print(out, "%s %21.6e\n", "- The relative machine precision (eps) is taken to be     ",
              test->eps);
    KRT_print(out, "%s   %11.1f\n\n",
              "- Computational tests pass if scaled residuals are less than      ",
              test->threshold);
  }
}

namespace {

// MPI is finalized before the exit; __builtin_unreachable lets the function keep its [[noreturn]]
// promise after service_exit.
[[noreturn]] void stop(int32_t status) {
  KRT_mpi_finalize();
  service_exit(status);
  __builtin_unreachable();
}

void* alloc_or_die(uint64_t bytes, int32_t line) {
  // 16-byte aligned; on failure the process exits directly through service_exit, without going
  // through stop.
  void* p = mem_malloc(bytes, 16);
  if (!p) {
    KRT_print(1, "KRT memory allocation failure in %s at %d.\n", kFunction, line);
    service_exit(1);
  }
  return p;
}

// Rank 0's lists, counts first, as the header carries them.
void fill_header(KRT_deck_header_t* h, const KRT_deck_refs_t& d) {
  *h = {*d.n_count,
        *d.nb_count,
        *d.pmap == KRT_COLUMN_MAJOR ? 1 : 0,
        *d.grid_count,
        *d.pfact_count,
        *d.nbmin_count,
        *d.ndiv_count,
        *d.rfact_count,
        *d.bcast_count,
        *d.depth_count,
        *d.swap_threshold,
        *d.l1_form,
        *d.u_form,
        *d.equil,
        *d.align,
        KRT_global.arch_level};
}

// arch_level is not copied because KRT_pdinfo compares it on its own; the lists themselves come
// later in the value message.
void take_header(const KRT_deck_header_t& h, const KRT_deck_refs_t& d) {
  *d.n_count = h.n_count, *d.nb_count = h.nb_count;
  *d.pmap = h.pmap_col_major ? KRT_COLUMN_MAJOR : KRT_ROW_MAJOR;
  *d.grid_count = h.grid_count, *d.pfact_count = h.pfact_count;
  *d.nbmin_count = h.nbmin_count, *d.ndiv_count = h.ndiv_count;
  *d.rfact_count = h.rfact_count, *d.bcast_count = h.bcast_count;
  *d.depth_count = h.depth_count, *d.swap_threshold = h.swap_threshold;
  *d.l1_form = h.l1_form, *d.u_form = h.u_form, *d.equil = h.equil, *d.align = h.align;
}

// The number of codes in each variant family, used as the valid offset range in value_list_t.
constexpr int32_t kFactCodes = KRT_FACT_RIGHT - KRT_FACT_LEFT + 1;
constexpr int32_t kBcastCodes = KRT_BCAST_LONG_M - KRT_BCAST_1RING + 1;
constexpr int32_t kSwapCodes = KRT_SWAP_MIX - KRT_SWAP_BINARY_EXCHANGE + 1;

// The value message: each list in turn, variant codes as offsets from their
// base; a received offset out of range leaves the receiver's value.
struct value_list_t {
  int32_t* count;
  int32_t* v;
  int32_t base;
  int32_t range;  // offsets 0 .. range-1 valid; 0 = plain values
};

template <typename F>
void for_each_value(const KRT_deck_refs_t& d, F f) {
  // swap is a single value, so its list count is a local 1.
  int32_t one = 1;
  // This order is the layout of the value message; sender and receivers walk the same lists with
  // counts already equal from the header, so position k means the same entry everywhere. P and Q
  // both use grid_count.
  const value_list_t lists[] = {{d.n_count, d.n, 0, 0},
                                {d.nb_count, d.nb, 0, 0},
                                {d.grid_count, d.p, 0, 0},
                                {d.grid_count, d.q, 0, 0},
                                {d.pfact_count, d.pfact, KRT_FACT_LEFT, kFactCodes},
                                {d.nbmin_count, d.nbmin, 0, 0},
                                {d.ndiv_count, d.ndiv, 0, 0},
                                {d.rfact_count, d.rfact, KRT_FACT_LEFT, kFactCodes},
                                {d.bcast_count, d.bcast, KRT_BCAST_1RING, kBcastCodes},
                                {d.depth_count, d.depth, 0, 0},
                                {&one, d.swap, KRT_SWAP_BINARY_EXCHANGE, kSwapCodes}};
  for (const value_list_t& l : lists)
    for (int32_t i = 0; i < *l.count; ++i) f(l, l.v[i]);
}

}  // namespace

void KRT_pdinfo(KRT_test_t* test, int32_t* n_count, int32_t* n, int32_t* nb_count, int32_t* nb,
                int32_t* pmap, int32_t* grid_count, int32_t* p, int32_t* q, int32_t* pfact_count,
                int32_t* pfact, int32_t* nbmin_count, int32_t* nbmin, int32_t* ndiv_count,
                int32_t* ndiv, int32_t* rfact_count, int32_t* rfact, int32_t* bcast_count,
                int32_t* bcast, int32_t* depth_count, int32_t* depth, int32_t* swap,
                int32_t* swap_threshold, int32_t* l1_form, int32_t* u_form, int32_t* equil,
                int32_t* align) {
  const KRT_deck_refs_t d = {
      n_count,     n,     nb_count,    nb,    pmap,       grid_count,     p,           q,
      pfact_count, pfact, nbmin_count, nbmin, ndiv_count, ndiv,           rfact_count, rfact,
      bcast_count, bcast, depth_count, depth, swap,       swap_threshold, l1_form,     u_form,
      equil,       align};
  const mpishim_handle_t world = MPISHIM_COMM_WORLD;
  int32_t rank = 0, size = 1;
  znk_mptarvola_xMPI_Comm_rank(world, &rank);
  znk_mptarvola_xMPI_Comm_size(world, &size);

  test->eps = 2e-16;
  test->threshold = 16.0;
  // Only rank 0 gets an output stream; the other ranks never print through test->out.
  test->out = rank == 0 ? stderr : nullptr;
  test->failed = test->passed = test->skipped = test->total = 0;

  int32_t err = 0;
  // The other ranks keep err at 0, so the reduction below carries rank 0's result.
  if (rank == 0) err = KRT_deck_read(kDeckName, size, test, d);
  KRT_deck_force(d);

  // The max reduction lets every process see rank 0's error and stop together, rather than one
  // process leaving while the others wait in a collective.
  KRT_reduce_all(&err, 1, KRT_TYPE_INT, KRT_op_max, world);
  if (err != 0) {
    if (rank == 0) error(887, "Illegal input in file KRT.dat. Exiting ...");
    stop(1);
  }
  // Replaces the placeholder eps with a value found collectively over world.
  test->eps = KRT_machine_param_all(world, KRT_MP_EPS);
  KRT_tree_bcast(&test->threshold, 1, KRT_TYPE_DOUBLE, 0, world);

  auto* h = static_cast<KRT_deck_header_t*>(alloc_or_die(sizeof(KRT_deck_header_t), 907));
  // Only rank 0 fills the header; the other ranks' buffers are overwritten by the broadcast.
  if (rank == 0) fill_header(h, d);
  KRT_tree_bcast(h, 16, KRT_TYPE_INT, 0, world);
  int32_t mismatch = 0;
  if (rank != 0) {
    take_header(*h, d);
    // Only receivers compare, against rank 0's level.
    if (h->arch_level != KRT_global.arch_level) {
      KRT_print(1, "KRT[%s, %3d] : architecture mismatch. Host requested : %d This system : %d\n",
                KRT_global.host_name, KRT_global.world_rank, h->arch_level, KRT_global.arch_level);
      mismatch = 1;
    }
  }
  mem_free(h);
  // Every process learns of a mismatch anywhere, so none is left waiting for
  // the value message of a process that stopped.
  KRT_reduce_all(&mismatch, 1, KRT_TYPE_INT, KRT_op_max, world);
  if (mismatch) stop(1);

  int32_t len = 0;
  // Counts the values from the counts just taken, so every rank allocates the same length as rank
  // 0 sends.
  for_each_value(d, [&](const value_list_t&, int32_t) { ++len; });
  auto* msg = static_cast<int32_t*>(alloc_or_die((uint64_t)len * sizeof(int32_t), 941));
  int32_t k = 0;
  if (rank == 0)
    for_each_value(d, [&](const value_list_t& l, int32_t v) { msg[k++] = v - l.base; });
  KRT_tree_bcast(msg, len, KRT_TYPE_INT, 0, world);
  if (rank != 0) {
    k = 0;
    // An offset outside 0 to range-1 keeps the value the receiver already holds.
    for_each_value(d, [&](const value_list_t& l, int32_t& v) {
      int32_t x = msg[k++];
      if (l.range == 0)
        v = x;
      else if (x >= 0 && x < l.range)
        v = x + l.base;
    });
  }
  mem_free(msg);
  // Only rank 0 prints the banner.
  if (rank != 0) return;
  KRT_print_banner(test, d);
}
