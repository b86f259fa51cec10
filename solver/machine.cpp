/*
 * Probes the double-precision model at run time. Base, digits and rounding come from the point
 * where adding 1 to a growing power stops changing it. The underflow exponent comes from repeated
 * division, and the overflow exponent and threshold are derived from these. Every probed sum goes
 * through KRT_add_stored, so intermediates are truly rounded doubles. The results are cached once
 * per process on the first query, and the agreed variant reduces selected values over a
 * communicator.
 */
#include "solver/machine.h"

#include "base/report.h"
#include "solver/collectives.h"

// Every sum of the probes goes through this out-of-line function and a
// volatile store, so each intermediate is a rounded double produced at run
// time: no step may be folded at build time (the run time may flush
// denormals), reassociated, fused or kept wider.
__attribute__((noinline)) double KRT_add_stored(double a, double b) {
  volatile double s = a + b;
  return s;
}

double KRT_int_power(double x, int32_t n) {
  // Zero returns 0 even for negative n, which avoids dividing by zero. Otherwise the loop
  // multiplies |n| times: 2 with n=-3 gives (1/2)^3 = 0.125.
  if (x == 0.0) return 0.0;
  double f = n < 0 ? 1.0 / x : x;
  int32_t k = n < 0 ? -n : n;
  double r = 1.0;
  for (int32_t i = 0; i < k; ++i) r *= f;
  return r;
}

void KRT_float_model(int32_t* base, int32_t* t, int32_t* rnd, int32_t* ieee) {
  // Static state: the probe runs on the first call only, and later calls copy the stored results.
  static bool done = false;
  static int32_t kbase, kt, krnd, kieee;
  if (!done) {
    double a = 1.0, c;
    // Doubles a until (a+1)-a is no longer 1; for IEEE doubles this stops at 2^53, where a+1
    // rounds back to a.
    do {
      a = 2.0 * a;
      c = KRT_add_stored(KRT_add_stored(a, 1.0), -a);
    } while (c == 1.0);
    double b = 1.0;
    c = KRT_add_stored(a, b);
    // Grows b until it changes a; c-a is then the gap to a's next representable neighbour, which
    // is the base.
    while (c == a) {
      b = 2.0 * b;
      c = KRT_add_stored(a, b);
    }
    // Adding 0.25 before truncation keeps a difference a hair below the integer from dropping to
    // the one beneath.
    kbase = (int32_t)(KRT_add_stored(c, -a) + 0.25);
    double savec = c;
    double lb = kbase;
    double f = KRT_add_stored(lb / 2.0, -lb / 100.0);
    // Adding just under half the base must leave a unchanged and adding just over half must not;
    // otherwise addition chops and rnd stays 0.
    bool r = KRT_add_stored(f, a) == a;
    f = KRT_add_stored(lb / 2.0, lb / 100.0);
    if (r && KRT_add_stored(f, a) == a) r = false;
    // Round-half-to-even check: a + base/2 stays at a while savec + base/2 rises. With base 2,
    // savec is 2^53+2, an odd multiple of its ulp, so the tie goes up.
    kieee = KRT_add_stored(lb / 2.0, a) == a && KRT_add_stored(lb / 2.0, savec) > savec && r;
    krnd = r;
    kt = 0;
    a = 1.0;
    c = 1.0;
    // kt counts the multiplications by the base until (a+1)-a fails again: 53 for IEEE doubles.
    while (c == 1.0) {
      ++kt;
      a = a * lb;
      c = KRT_add_stored(KRT_add_stored(a, 1.0), -a);
    }
    done = true;
  }
  *base = kbase;
  *t = kt;
  *rnd = krnd;
  *ieee = kieee;
}

void KRT_underflow_exponent(int32_t* emin, double start, int32_t base) {
  double a = start;
  double rbase = 1.0 / base;
  int32_t e = 1;
  double b1 = KRT_add_stored(a * rbase, 0.0);
  double c1 = a, c2 = a, d1 = a, d2 = a;
  // Keeps dividing while every way of undoing the division still returns a: multiplying back,
  // summing base copies, and dividing by the reciprocal. The loop stops at the first exponent
  // where any of them fails.
  while (c1 == a && c2 == a && d1 == a && d2 == a) {
    --e;
    a = b1;
    b1 = KRT_add_stored(a / base, 0.0);
    c1 = KRT_add_stored(b1 * base, 0.0);
    d1 = 0.0;
    for (int32_t i = 0; i < base; ++i) d1 = KRT_add_stored(d1, b1);
    double b2 = KRT_add_stored(a * rbase, 0.0);
    c2 = KRT_add_stored(b2 / rbase, 0.0);
    d2 = 0.0;
    for (int32_t i = 0; i < base; ++i) d2 = KRT_add_stored(d2, b2);
  }
  *emin = e;
}

void KRT_overflow_limits(int32_t base, int32_t p, int32_t emin, int32_t ieee, int32_t* emax,
                         double* rmax) {
  int32_t lexp = 1, exbits = 1;
  // lexp becomes the largest power of two not above -emin, with exbits counting its bits:
  // emin=-1021 gives lexp 512, exbits 10.
  while (2 * lexp <= -emin) {
    lexp *= 2;
    ++exbits;
  }
  int32_t uexp;
  if (lexp == -emin) {
    uexp = lexp;
  } else {
    uexp = 2 * lexp;
    ++exbits;
  }
  int32_t expsum = uexp + emin > -lexp - emin ? 2 * lexp : 2 * uexp;
  int32_t e = expsum + emin - 1;
  if ((1 + exbits + p) % 2 == 1 && base == 2) --e;
  // Continuing emin=-1021: uexp 1024, exbits 11, expsum 2048, e = 1026. The odd total 1+11+53
  // lowers e to 1025, and ieee lowers it to 1024.
  if (ieee) --e;
  double recbas = 1.0 / base;
  double z = base - 1.0, y = 0.0, oldy = 0.0;
  // y sums (base-1)/base^i for i = 1..p, which is 1 - base^-p, the largest mantissa below 1. If
  // rounding reaches 1, the previous partial sum is kept.
  for (int32_t i = 0; i < p; ++i) {
    z = z * recbas;
    if (y < 1.0) oldy = y;
    y = KRT_add_stored(y, z);
  }
  if (y >= 1.0) y = oldy;
  // e multiplications by the base then scale the mantissa up to the overflow threshold.
  for (int32_t i = 0; i < e; ++i) y = KRT_add_stored(y * base, 0.0);
  *emax = e;
  *rmax = y;
}

static int32_t imin(int32_t a, int32_t b) { return a < b ? a : b; }
static int32_t imax(int32_t a, int32_t b) { return a > b ? a : b; }
static int32_t iabs(int32_t a) { return a < 0 ? -a : a; }

void KRT_dlamc2(int32_t* base, int32_t* t, int32_t* rnd, int32_t* emin, double* rmin, int32_t* emax,
                double* rmax) {
  int32_t b, lt, lrnd, ieee1;
  KRT_float_model(&b, &lt, &lrnd, &ieee1);
  double rbase = 1.0 / b;
  double small = 1.0;
  for (int i = 0; i < 3; ++i) small = KRT_add_stored(small * rbase, 0.0);
  double a = KRT_add_stored(1.0, small);
  int32_t ngpmin, ngnmin, gpmin, gnmin;
  KRT_underflow_exponent(&ngpmin, 1.0, b);
  KRT_underflow_exponent(&ngnmin, -1.0, b);
  KRT_underflow_exponent(&gpmin, a, b);
  // Starting values ±1 and ±(1+base^-3) reach the same exponent without gradual underflow. With
  // gradual underflow the 1+small start loses its digit at base^-3 once values go subnormal and
  // stops exactly three exponents sooner.
  KRT_underflow_exponent(&gnmin, -a, b);

  bool ieee = false, warn = false;
  int32_t e;
  // Agreement across signs and starts separates no underflow from gradual underflow, and a
  // one-step sign asymmetry is accepted. Any other pattern takes the smallest exponent and warns.
  if (ngpmin == ngnmin && gpmin == gnmin) {
    if (ngpmin == gpmin) {
      e = ngpmin;  // no gradual underflow
    } else if (gpmin - ngpmin == 3) {
      e = ngpmin - 1 + lt;  // gradual underflow, IEEE-like
      ieee = true;
    } else {
      e = imin(ngpmin, gpmin);
      warn = true;
    }
  } else if (ngpmin == gpmin && ngnmin == gnmin) {
    if (iabs(ngpmin - ngnmin) == 1) {
      e = imax(ngpmin, ngnmin);
    } else {
      e = imin(ngpmin, ngnmin);
      warn = true;
    }
  } else if (iabs(ngpmin - ngnmin) == 1 && gpmin == gnmin) {
    if (gpmin - imin(ngpmin, ngnmin) == 3) {
      e = imax(ngpmin, ngnmin) - 1 + lt;
    } else {
      e = imin(ngpmin, ngnmin);
      warn = true;
    }
  } else {
    e = imin(imin(ngpmin, ngnmin), imin(gpmin, gnmin));
    warn = true;
  }
  if (warn) {
    KRT_print(2, "\n %s %8d\n%s\n%s\n%s\n", "WARNING. The value EMIN may be incorrect:- EMIN =", e,
              "If, after inspection, the value EMIN looks acceptable, please comment ",
              "out the  if  block  as marked within the code of routine  KRT_dlamc2, ",
              "otherwise supply EMIN explicitly.");
  }
  ieee = ieee || ieee1;
  double r = 1.0;
  // rmin is base^(e-1), built by 1-e divisions: e = -1021 gives 2^-1022.
  for (int32_t i = 0; i < 1 - e; ++i) r = KRT_add_stored(r * rbase, 0.0);
  *base = b;
  *t = lt;
  *rnd = lrnd;
  *emin = e;
  *rmin = r;
  KRT_overflow_limits(b, lt, e, ieee, emax, rmax);
}

namespace {

struct machine_cache_t {
  bool done;
  double eps, sfmin, base, prec, t, rnd, emin, rmin, emax, rmax;
};
machine_cache_t cache;

void fill_cache() {
  int32_t base, t, rnd, emin, emax;
  double rmin, rmax;
  KRT_dlamc2(&base, &t, &rnd, &emin, &rmin, &emax, &rmax);
  cache.base = base;
  cache.t = t;
  cache.emin = emin;
  cache.rmin = rmin;
  cache.emax = emax;
  cache.rmax = rmax;
  if (rnd) {
    cache.rnd = 1.0;
    // With rounding, eps is half the spacing above 1: base^(1-t)/2, which is 2^-53 for doubles.
    cache.eps = KRT_int_power(base, 1 - t) / 2.0;
  } else {
    cache.rnd = 0.0;
    cache.eps = KRT_int_power(base, 1 - t);
  }
  cache.prec = cache.eps * base;
  cache.sfmin = rmin;
  double small = 1.0 / rmax;
  // When 1/rmax is not below rmin, sfmin is raised a little above 1/rmax so that its reciprocal
  // cannot overflow.
  if (small >= cache.sfmin) cache.sfmin = small * (1.0 + cache.eps);
  cache.done = true;
}

}  // namespace

double KRT_machine_param(int32_t code) {
  // The first query fills every field, and later queries only read the cache.
  if (!cache.done) fill_cache();
  switch (code) {
    case KRT_MP_SFMIN:
      return cache.sfmin;
    case KRT_MP_BASE:
      return cache.base;
    case KRT_MP_PREC:
      return cache.prec;
    case KRT_MP_DIGITS:
      return cache.t;
    case KRT_MP_ROUND:
      return cache.rnd;
    case KRT_MP_EMIN:
      return cache.emin;
    case KRT_MP_RMIN:
      return cache.rmin;
    case KRT_MP_EMAX:
      return cache.emax;
    case KRT_MP_RMAX:
      return cache.rmax;
    default:
      return cache.eps;
  }
}

double KRT_machine_param_all(mpishim_handle_t comm, int32_t code) {
  // Operator per code - 900; only the codes in `agreed` take part.
  static constexpr KRT_reduce_op_t ops[10] = {KRT_op_max, KRT_op_max, KRT_op_max, KRT_op_max,
                                              KRT_op_max, KRT_op_max, KRT_op_max, KRT_op_max,
                                              KRT_op_min, KRT_op_min};
  double v = KRT_machine_param(code);
  bool agreed = code == KRT_MP_EPS || code == KRT_MP_SFMIN || code == KRT_MP_EMIN ||
                code == KRT_MP_RMIN || code == KRT_MP_EMAX || code == KRT_MP_RMAX;
  if (agreed) KRT_reduce_all(&v, 1, KRT_TYPE_DOUBLE, ops[code - KRT_MP_EPS], comm);
  return v;
}
