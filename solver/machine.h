// Parameters of the processor's double-precision arithmetic, probed at run
// time (sums and products of powers of the base), cached per process and
// agreed over a communicator.
#pragma once
#include <cstdint>

#include "comm/mpi.h"

inline constexpr int32_t KRT_MP_EPS = 900;     // relative precision
inline constexpr int32_t KRT_MP_SFMIN = 901;   // safe minimum
inline constexpr int32_t KRT_MP_BASE = 902;    // base
inline constexpr int32_t KRT_MP_PREC = 903;    // eps * base
inline constexpr int32_t KRT_MP_DIGITS = 904;  // mantissa digits t
inline constexpr int32_t KRT_MP_ROUND = 905;   // 1 when addition rounds
inline constexpr int32_t KRT_MP_EMIN = 906;    // minimum exponent before (gradual) underflow
inline constexpr int32_t KRT_MP_RMIN = 907;    // underflow threshold
inline constexpr int32_t KRT_MP_EMAX = 908;    // largest exponent before overflow
inline constexpr int32_t KRT_MP_RMAX = 909;    // overflow threshold

// Local value of one parameter (eps for an unknown code); the first call
// probes and caches all ten.
double KRT_machine_param(int32_t code);

// As KRT_machine_param, with EPS, SFMIN, EMIN and RMIN replaced by their
// largest and EMAX and RMAX by their smallest value over comm. Collective.
double KRT_machine_param_all(mpishim_handle_t comm, int32_t code);

// The probes.
void KRT_dlamc2(int32_t* base, int32_t* t, int32_t* rnd, int32_t* emin, double* rmin,
                int32_t* emax, double* rmax);
void KRT_float_model(int32_t* base, int32_t* t, int32_t* rnd, int32_t* ieee);
void KRT_underflow_exponent(int32_t* emin, double start, int32_t base);
void KRT_overflow_limits(int32_t base, int32_t p, int32_t emin, int32_t ieee, int32_t* emax,
                         double* rmax);
double KRT_int_power(double x, int32_t n);
double KRT_add_stored(double a, double b);
