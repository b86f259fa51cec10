// Broadcast, reduction, reduction to all and barrier built from blocking
// point-to-point messages (tag 3001) through the message-passing entry points;
// no collective of the MPI library is used.
//
// Every process of a communicator calls the same collectives with the same
// count, type, operator and root, in the same order: all of them share one
// tag, so only the order of calls keeps their messages apart. The combining
// order of a reduction depends only on the process count and the root.
#pragma once
#include <cstdint>

#include "comm/mpi.h"

// Element-type codes of the collectives and typed messages.
inline constexpr int32_t KRT_TYPE_INT = 100;     // 32-bit signed integer
inline constexpr int32_t KRT_TYPE_HALF = 101;    // 16-bit element
inline constexpr int32_t KRT_TYPE_FLOAT = 102;   // single precision
inline constexpr int32_t KRT_TYPE_DOUBLE = 103;  // double precision (and any other code)

inline constexpr int32_t KRT_COLLECTIVE_TAG = 3001;

// Element-wise operator: combines in[] into inout[]. Only int (100) and
// double (103) elements are combined; any other type leaves inout unchanged.
using KRT_reduce_op_t = void (*)(int32_t count, const void* in, void* inout, int32_t type);
void KRT_op_min(int32_t count, const void* in, void* inout, int32_t type);
void KRT_op_max(int32_t count, const void* in, void* inout, int32_t type);
void KRT_op_sum(int32_t count, const void* in, void* inout, int32_t type);

// Each returns 0 or the last non-zero message-passing code.
int32_t KRT_tree_bcast(void* buf, int32_t count, int32_t type, int32_t root,
                       mpishim_handle_t comm);
int32_t KRT_reduce(void* buf, int32_t count, int32_t type, KRT_reduce_op_t op, int32_t root,
                   mpishim_handle_t comm);
int32_t KRT_reduce_all(void* buf, int32_t count, int32_t type, KRT_reduce_op_t op,
                       mpishim_handle_t comm);
int32_t KRT_sync(mpishim_handle_t comm);

// One typed array to or from one process: 1 on success (and for count <= 0,
// which sends nothing), 0 when the message-passing call failed.
int32_t KRT_send_typed(const void* buf, int32_t count, int32_t type, int32_t dest, int32_t tag,
                       mpishim_handle_t comm);
int32_t KRT_recv_typed(void* buf, int32_t count, int32_t type, int32_t source, int32_t tag,
                       mpishim_handle_t comm);
