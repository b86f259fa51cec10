/*
 * Builds the collectives from blocking sends and receives between ranks renumbered relative to the
 * root. Broadcast walks a binomial tree from the highest bit down, and reduction from the lowest
 * bit up, folding each received array from a heap scratch buffer into the caller's buffer with the
 * given operator. The all-reduce is a reduction to rank 0 followed by a broadcast from it, and the
 * sync a one-integer broadcast.
 */
#include "solver/collectives.h"

#include "base/report.h"
#include "service/service.h"

namespace {

mpishim_handle_t datatype_of(int32_t type) {
  switch (type) {
    case KRT_TYPE_INT:
      return MPISHIM_INT;
    case KRT_TYPE_HALF:
      return MPISHIM_UNSIGNED_SHORT;
    case KRT_TYPE_FLOAT:
      return MPISHIM_FLOAT;
    default:
      return MPISHIM_DOUBLE;
  }
}

int32_t send(const void* buf, int32_t count, int32_t type, int32_t dest, int32_t tag,
             mpishim_handle_t comm) {
  return znk_mptarvola_xMPI_Send(buf, count, datatype_of(type), dest, tag, comm);
}

int32_t recv(void* buf, int32_t count, int32_t type, int32_t source, int32_t tag,
             mpishim_handle_t comm) {
  mpishim_status_t status;
  return znk_mptarvola_xMPI_Recv(buf, count, datatype_of(type), source, tag, comm, &status);
}

// Relative rank x to the communicator rank of a tree rooted at root.
int32_t absolute(int32_t x, int32_t root, int32_t size) { return (x + root) % size; }

// Inverse of absolute: with root 3 and size 5, rank 1 maps to 3, and absolute(3, 3, 5) gives back
// 1.
int32_t relative(int32_t r, int32_t root, int32_t size) {
  int32_t me = r - root;
  return me < 0 ? me + size : me;
}

// Applies f(inout[i], in[i]) over the elements; int and double only.
template <typename F>
void combine(int32_t count, const void* in, void* inout, int32_t type, F f) {
  if (type == KRT_TYPE_INT) {
    auto a = static_cast<const int32_t*>(in);
    auto b = static_cast<int32_t*>(inout);
    for (int32_t i = 0; i < count; ++i) b[i] = f(b[i], a[i]);
  } else if (type == KRT_TYPE_DOUBLE) {
    auto a = static_cast<const double*>(in);
    auto b = static_cast<double*>(inout);
    for (int32_t i = 0; i < count; ++i) b[i] = f(b[i], a[i]);
  }
}

}  // namespace

// A NaN arriving in in[] never replaces the local value, and a local NaN stays.
void KRT_op_min(int32_t count, const void* in, void* inout, int32_t type) {
  combine(count, in, inout, type,
          [](auto local, auto other) { return other < local ? other : local; });
}

void KRT_op_max(int32_t count, const void* in, void* inout, int32_t type) {
  combine(count, in, inout, type,
          [](auto local, auto other) { return other > local ? other : local; });
}

void KRT_op_sum(int32_t count, const void* in, void* inout, int32_t type) {
  combine(count, in, inout, type, [](auto local, auto other) {
    using T = decltype(local);
    if constexpr (sizeof(T) == 4)
      return (T)((uint32_t)local + (uint32_t)other);  // wraps modulo 2^32, defined
    else
      return local + other;
  });
}

int32_t KRT_tree_bcast(void* buf, int32_t count, int32_t type, int32_t root,
                       mpishim_handle_t comm) {
  if (count <= 0) return 0;
  int32_t size = 0, rank = 0;
  int32_t code = znk_mptarvola_xMPI_Comm_size(comm, &size);
  // With fewer than two processes nothing is sent and the Comm_size result is returned.
  if (size < 2) return code;
  znk_mptarvola_xMPI_Comm_rank(comm, &rank);
  int32_t me = relative(rank, root, size);
  // Binomial tree from the highest bit down: the root sends to relative rank
  // top, then top/2, ...; every other process receives once and forwards.
  int32_t top = 1;
  while (2 * top <= size - 1) top *= 2;
  // top is the largest power of two not above size - 1. Example, size 6: top 4; at bit 4, 0 sends
  // to 4; at bit 2, 0 sends to 2 (4 would reach 6, past the end); at bit 1, 0, 2 and 4 send to 1,
  // 3 and 5.
  int32_t mask = 2 * top - 1;
  int32_t result = 0;
  for (int32_t bit = top; bit >= 1; bit /= 2) {
    mask &= ~bit;
    // Any set bit below the current one means this process receives at a later, smaller bit, so it
    // sits this level out.
    if (me & mask) continue;
    int32_t rc = 0;
    if (me & bit)
      rc = recv(buf, count, type, absolute(me - bit, root, size), KRT_COLLECTIVE_TAG, comm);
    else if (me + bit < size)
      rc = send(buf, count, type, absolute(me + bit, root, size), KRT_COLLECTIVE_TAG, comm);
    if (rc != 0) result = rc;
  }
  return result;
}

int32_t KRT_reduce(void* buf, int32_t count, int32_t type, KRT_reduce_op_t op, int32_t root,
                   mpishim_handle_t comm) {
  if (count <= 0) return 0;
  int32_t size = 0, rank = 0;
  znk_mptarvola_xMPI_Comm_size(comm, &size);
  if (size <= 1) return 0;
  znk_mptarvola_xMPI_Comm_rank(comm, &rank);
  int32_t steps = 0;
  while ((size - 1) >> steps) ++steps;

  // Element size in bytes for the scratch allocation; line is only passed to the failure message.
  int32_t elem = 8, line = 151;
  if (type == KRT_TYPE_INT)
    elem = 4, line = 142;
  else if (type == KRT_TYPE_HALF)
    elem = 2, line = 145;
  else if (type == KRT_TYPE_FLOAT)
    elem = 4, line = 148;
  void* scratch = mem_malloc((uint64_t)count * (uint64_t)elem, 16);
  if (!scratch) {
    KRT_print(1, "KRT memory allocation failure in %s at %d.\n", "KRT_reduce", line);
    service_exit(1);
  }
  // Binomial tree from the lowest bit up: partners fold in at increasing t.
  int32_t me = relative(rank, root, size);
  int32_t result = 0;
  for (int32_t s = 0; s < steps; ++s) {
    int32_t t = 1 << s;
    // Once a process has sent, it leaves. Example, size 6: at t 1 the odd ranks send to their even
    // neighbours; at t 2 rank 2 sends to 0; at t 4 rank 4 sends to 0, which then holds the result.
    if (me & (t - 1)) break;  // already sent
    int32_t rc = 0;
    if (me & t) {
      rc = send(buf, count, type, absolute(me - t, root, size), KRT_COLLECTIVE_TAG, comm);
    } else if (me + t < size) {
      rc = recv(scratch, count, type, absolute(me + t, root, size), KRT_COLLECTIVE_TAG, comm);
      // buf is overwritten with the combination, so after the call non-root processes hold partial
      // results in buf.
      op(count, scratch, buf, type);
    }
    if (rc != 0) result = rc;
  }
  mem_free(scratch);
  return result;
}

int32_t KRT_reduce_all(void* buf, int32_t count, int32_t type, KRT_reduce_op_t op,
                       mpishim_handle_t comm) {
  int32_t rc = KRT_reduce(buf, count, type, op, 0, comm);
  if (rc != 0) return rc;
  return KRT_tree_bcast(buf, count, type, 0, comm);
}

int32_t KRT_sync(mpishim_handle_t comm) {
  int32_t zero = 0;
  // Each non-root process returns only after its tree ancestors have entered the call.
  return KRT_tree_bcast(&zero, 1, KRT_TYPE_INT, 0, comm);
}

int32_t KRT_send_typed(const void* buf, int32_t count, int32_t type, int32_t dest, int32_t tag,
                       mpishim_handle_t comm) {
  if (count <= 0) return 1;
  return send(buf, count, type, dest, tag, comm) == 0 ? 1 : 0;
}

int32_t KRT_recv_typed(void* buf, int32_t count, int32_t type, int32_t source, int32_t tag,
                       mpishim_handle_t comm) {
  if (count <= 0) return 1;
  return recv(buf, count, type, source, tag, comm) == 0 ? 1 : 0;
}
