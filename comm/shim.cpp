// Handle translation between the system's 64-bit handles and the library's
// 32-bit ones. The library's values come from its own header by their MPI
// names, so the tables follow whatever interface the header describes.
#include "comm/shim.h"

#include <mpi.h>

#include <cstring>

#include "service/service.h"

// The library's status record is copied byte for byte into lib_status and back, so the build stops
// here if it needs more room than the 52 bytes the shared struct reserves.
static_assert(sizeof(MPI_Status) <= sizeof(mpishim_status_t::lib_status),
              "the library's status record must fit in lib_status");
// Every conversion below narrows a 64-bit handle with low32 and widens a library handle by plain
// integer conversion, which is only correct when each handle kind is a 32-bit integer.
static_assert(sizeof(MPI_Comm) == 4 && sizeof(MPI_Datatype) == 4 && sizeof(MPI_Op) == 4 &&
                  sizeof(MPI_Request) == 4 && sizeof(MPI_Group) == 4,
              "the library's handles are 32-bit integers");
// Displacements and addresses are handed between int64_t and MPI_Aint without any range check,
// which relies on the two having the same width.
static_assert(sizeof(MPI_Aint) == sizeof(int64_t), "addresses are 64-bit");

namespace {

// Keeps the low 32 bits. A library handle widened by sign extension comes back unchanged, so -5
// widened to 0xFFFFFFFFFFFFFFFB returns -5.
constexpr int32_t low32(int64_t h) { return static_cast<int32_t>(static_cast<uint64_t>(h)); }

// A run of N identifiers from first on, of which those with their bit set in
// mask stand for the library values at (identifier - first).
template <int N>
struct IdTable {
  // Identifier of slot 0; slot k stands for identifier first + k.
  mpishim_handle_t first;
  // Bit k set means lib[k] is a real library value. In both tables below, the set bits line up
  // with the nonzero slots, so the zero fillers are never matched.
  uint32_t mask;
  // Library values filled in from the library's own header, indexed by identifier minus first.
  int32_t lib[N];

  // The bound test comes before the shift, so an index of N or more never shifts the 32-bit mask
  // past its width.
  constexpr bool valid(uint64_t k) const { return k < N && (mask >> k & 1u); }
  int32_t in(mpishim_handle_t h) const {
    // The subtraction is unsigned, so a handle below first wraps to a huge index and fails valid
    // instead of going negative. For example, h = 5 gives a wrapped index, and in returns low32(5)
    // = 5.
    uint64_t k = static_cast<uint64_t>(h) - static_cast<uint64_t>(first);
    return valid(k) ? lib[k] : low32(h);
  }
  // A linear search over at most N slots. A library value listed in the table comes back as its
  // fixed identifier; any other value is returned sign-extended, so out and in round-trip.
  mpishim_handle_t out(int32_t v) const {
    for (int k = 0; k < N; ++k)
      if (valid(k) && lib[k] == v) return first + k;
    return v;
  }
};

// Datatype identifiers 100000002 to 100000028. For example, MPISHIM_DOUBLE = 100000006 gives k =
// 4, and lib[4] is MPI_DOUBLE.
constexpr IdTable<27> kTypes = {
    100000002,
    0x040C78F9u,
    {MPI_BYTE, 0, 0, MPI_COMPLEX, MPI_DOUBLE, MPI_DOUBLE_INT, MPI_DOUBLE_COMPLEX,
     MPI_DOUBLE_PRECISION, 0, 0, 0, MPI_FLOAT, MPI_INT, MPI_INTEGER, MPI_LONG_LONG, 0, 0, 0,
     MPI_PACKED, MPI_REAL, 0, 0, 0, 0, 0, 0, MPI_UNSIGNED_SHORT},
};
// Operator identifiers 100000017 to 100000024. For example, MPISHIM_SUM gives k = 7 and MPI_SUM,
// while the identifiers between MIN and SUM fall through to low32.
constexpr IdTable<8> kOps = {100000017, 0x87u, {MPI_MAX, MPI_MAXLOC, MPI_MIN, 0, 0, 0, 0, MPI_SUM}};

// Only the two predefined communicators are mapped. Every other handle is taken to be a library
// handle and is truncated to 32 bits.
MPI_Comm comm_in(mpishim_handle_t c) {
  if (c == MPISHIM_COMM_NULL) return MPI_COMM_NULL;
  if (c == MPISHIM_COMM_WORLD) return MPI_COMM_WORLD;
  return low32(c);
}
// MPI_COMM_NULL, which the library stores after a free or hands to ranks left out of a split,
// turns back into MPISHIM_COMM_NULL.
mpishim_handle_t comm_out(MPI_Comm c) {
  if (c == MPI_COMM_NULL) return MPISHIM_COMM_NULL;
  if (c == MPI_COMM_WORLD) return MPISHIM_COMM_WORLD;
  return c;
}

MPI_Datatype type_in(mpishim_handle_t t) { return kTypes.in(t); }
mpishim_handle_t type_out(MPI_Datatype t) { return kTypes.out(t); }
MPI_Op op_in(mpishim_handle_t op) { return kOps.in(op); }
mpishim_handle_t op_out(MPI_Op op) { return kOps.out(op); }

// A completed request that the library resets to MPI_REQUEST_NULL comes back through req_out as
// MPISHIM_REQUEST_NULL.
MPI_Request req_in(mpishim_handle_t r) {
  return r == MPISHIM_REQUEST_NULL ? MPI_REQUEST_NULL : low32(r);
}
mpishim_handle_t req_out(MPI_Request r) {
  return r == MPI_REQUEST_NULL ? MPISHIM_REQUEST_NULL : r;
}

// Groups have no fixed identifiers, so the library's null and empty groups pass through as their
// raw values.
MPI_Group group_in(mpishim_handle_t g) { return low32(g); }
mpishim_handle_t group_out(MPI_Group g) { return g; }

// Only the wildcard is translated. Real ranks, which are far below 100000001, pass through
// unchanged.
int32_t source_in(int32_t s) { return s == MPISHIM_ANY_SOURCE ? MPI_ANY_SOURCE : s; }

// Pointers 0 and 1 ask for no status (for an array: no statuses at all).
bool wanted(const mpishim_status_t* s) { return reinterpret_cast<uintptr_t>(s) >= 2; }

// Writes nothing for the pointers 0 and 1, so callers may pass either as "ignore".
void status_out(mpishim_status_t* s, const MPI_Status& lib) {
  if (wanted(s)) mpishim_status_from_lib(s, &lib);
}

// Every library return code funnels through this one mapping to the system's result codes.
int32_t result(int rc) { return mpishim_result_from_lib(rc); }

// Temporaries of the array operations; a negative count gets none.
void* temp_malloc(int32_t count, uint64_t size) {
  // The byte count is formed in 64 bits, so count times size cannot overflow 32-bit arithmetic. A
  // negative count yields nullptr, which the callers report as MPISHIM_ERR_NO_MEM.
  return count < 0 ? nullptr : mem_malloc_entry(static_cast<uint64_t>(count) * size, 16);
}
// Same negative-count rule as temp_malloc; the count and element size are passed separately.
void* temp_calloc(int32_t count, uint64_t size) {
  return count < 0 ? nullptr : mem_calloc_entry(static_cast<uint64_t>(count), size, 16);
}

}  // namespace

// Converters and shared rules.

int64_t mpishim_comm_to_lib(mpishim_handle_t comm) { return comm_in(comm); }
// The int32_t argument is compared against the library's null and world handles before any
// widening.
mpishim_handle_t mpishim_comm_from_lib(int32_t comm) { return comm_out(comm); }
// The conversion cannot fail, so the result is always MPISHIM_SUCCESS.
int32_t mpishim_comm_to_lib_ref(int32_t* lib, const mpishim_handle_t* comm) {
  *lib = comm_in(*comm);
  return MPISHIM_SUCCESS;
}
mpishim_handle_t mpishim_comm_from_lib_ref(const int32_t* comm) { return comm_out(*comm); }
int64_t mpishim_type_to_lib(mpishim_handle_t type) { return type_in(type); }
mpishim_handle_t mpishim_type_from_lib(int32_t type) { return type_out(type); }
int64_t mpishim_op_to_lib(mpishim_handle_t op) { return op_in(op); }
mpishim_handle_t mpishim_op_from_lib(int32_t op) { return op_out(op); }
int32_t mpishim_copy_int(int32_t value, int32_t* dest) {
  *dest = value;
  return MPISHIM_SUCCESS;
}

int32_t mpishim_request_to_lib(mpishim_handle_t request) { return req_in(request); }
mpishim_handle_t mpishim_request_from_lib(int32_t request) { return req_out(request); }
int32_t mpishim_source_to_lib(int32_t source) { return source_in(source); }
// Only MPI_SIMILAR is kept. Every other comparison result, identical and congruent included, is
// reported as MPISHIM_UNEQUAL.
int32_t mpishim_compare_from_lib(int32_t r) {
  return r == MPI_SIMILAR ? MPISHIM_SIMILAR : MPISHIM_UNEQUAL;
}
// Four library codes have their own system code; any other code, including class-specific errors,
// collapses to MPISHIM_ERR_GENERIC.
int32_t mpishim_result_from_lib(int32_t code) {
  switch (code) {
    case MPI_SUCCESS: return MPISHIM_SUCCESS;
    case MPI_ERR_UNKNOWN: return MPISHIM_ERR_UNKNOWN;
    case MPI_ERR_OTHER: return MPISHIM_ERR_OTHER;
    case MPI_ERR_NO_MEM: return MPISHIM_ERR_NO_MEM;
    default: return MPISHIM_ERR_GENERIC;
  }
}
void mpishim_status_from_lib(mpishim_status_t* status, const void* lib_status) {
  MPI_Status lib;
  // lib_status may be an unaligned byte pointer, so the record is copied into a properly typed
  // local before its fields are read.
  std::memcpy(&lib, lib_status, sizeof lib);
  status->source = lib.MPI_SOURCE;
  status->tag = lib.MPI_TAG;
  status->error = lib.MPI_ERROR;
  // The full record is kept so that lib_status can later be copied back to the library unchanged.
  std::memcpy(status->lib_status, &lib, sizeof lib);
}

// Start, end, clock.

int32_t mpishim_Init(int32_t* argc, char*** argv) { return result(MPI_Init(argc, argv)); }
int32_t mpishim_Initialized(int32_t* flag) { return result(MPI_Initialized(flag)); }
int32_t mpishim_Init_thread(int32_t* argc, char*** argv, int32_t required, int32_t* provided) {
  return result(MPI_Init_thread(argc, argv, required, provided));
}
int32_t mpishim_Finalize() { return result(MPI_Finalize()); }
// MPISHIM_COMM_WORLD becomes MPI_COMM_WORLD, so aborting through the fixed identifier ends the
// whole run.
int32_t mpishim_Abort(mpishim_handle_t comm, int32_t errorcode) {
  return result(MPI_Abort(comm_in(comm), errorcode));
}
double mpishim_Wtime() { return MPI_Wtime(); }

// Communicators and groups.

int32_t mpishim_Comm_rank(mpishim_handle_t comm, int32_t* rank) {
  return result(MPI_Comm_rank(comm_in(comm), rank));
}
int32_t mpishim_Comm_size(mpishim_handle_t comm, int32_t* size) {
  return result(MPI_Comm_size(comm_in(comm), size));
}
int32_t mpishim_Comm_split(mpishim_handle_t comm, int32_t colour, int32_t key,
                           mpishim_handle_t* newcomm) {
  MPI_Comm lib = MPI_COMM_NULL;
  // The system's undefined colour is swapped for the library's. Ranks passing it get
  // MPI_COMM_NULL, which is returned as MPISHIM_COMM_NULL.
  int rc = MPI_Comm_split(comm_in(comm), colour == MPISHIM_UNDEFINED ? MPI_UNDEFINED : colour,
                          key, &lib);
  *newcomm = comm_out(lib);
  return result(rc);
}
int32_t mpishim_Comm_split_shared(mpishim_handle_t comm, int32_t key, mpishim_handle_t* newcomm) {
  MPI_Comm lib = MPI_COMM_NULL;
  // Splits by shared-memory node using the library's split type. key orders the ranks within each
  // node, and no info object is given.
  int rc = MPI_Comm_split_type(comm_in(comm), MPI_COMM_TYPE_SHARED, key, MPI_INFO_NULL, &lib);
  *newcomm = comm_out(lib);
  return result(rc);
}
int32_t mpishim_Comm_free(mpishim_handle_t* comm) {
  MPI_Comm lib = comm_in(*comm);
  // The library resets lib to MPI_COMM_NULL on success, so the caller's handle becomes
  // MPISHIM_COMM_NULL.
  int rc = MPI_Comm_free(&lib);
  *comm = comm_out(lib);
  return result(rc);
}
int32_t mpishim_Comm_dup(mpishim_handle_t comm, mpishim_handle_t* newcomm) {
  MPI_Comm lib = MPI_COMM_NULL;
  int rc = MPI_Comm_dup(comm_in(comm), &lib);
  *newcomm = comm_out(lib);
  return result(rc);
}
int32_t mpishim_Comm_create(mpishim_handle_t comm, mpishim_handle_t group,
                            mpishim_handle_t* newcomm) {
  MPI_Comm lib = MPI_COMM_NULL;
  int rc = MPI_Comm_create(comm_in(comm), group_in(group), &lib);
  *newcomm = comm_out(lib);
  return result(rc);
}
int32_t mpishim_Comm_compare(mpishim_handle_t comm1, mpishim_handle_t comm2, int32_t* res) {
  int lib = MPI_UNEQUAL;
  // lib starts as MPI_UNEQUAL, so a failed call still reports MPISHIM_UNEQUAL in *res.
  int rc = MPI_Comm_compare(comm_in(comm1), comm_in(comm2), &lib);
  *res = mpishim_compare_from_lib(lib);
  return result(rc);
}
int32_t mpishim_Comm_get_attr(mpishim_handle_t comm, int32_t keyval, void* attribute_val,
                              int32_t* flag) {
  // Only the tag upper-bound key is translated; any other keyval is passed through unchanged.
  // attribute_val and flag are handed to the library as given.
  int key = keyval == MPISHIM_TAG_UB ? MPI_TAG_UB : keyval;
  return result(MPI_Comm_get_attr(comm_in(comm), key, attribute_val, flag));
}
int32_t mpishim_Comm_group(mpishim_handle_t comm, mpishim_handle_t* group) {
  MPI_Group lib = MPI_GROUP_NULL;
  int rc = MPI_Comm_group(comm_in(comm), &lib);
  *group = group_out(lib);
  return result(rc);
}
int32_t mpishim_Cart_create(mpishim_handle_t comm_old, int32_t ndims, const int32_t* dims,
                            const int32_t* periods, int32_t reorder,
                            mpishim_handle_t* comm_cart) {
  MPI_Comm lib = MPI_COMM_NULL;
  int rc = MPI_Cart_create(comm_in(comm_old), ndims, dims, periods, reorder, &lib);
  *comm_cart = comm_out(lib);
  return result(rc);
}
int32_t mpishim_Cart_sub(mpishim_handle_t comm, const int32_t* remain_dims,
                         mpishim_handle_t* newcomm) {
  MPI_Comm lib = MPI_COMM_NULL;
  int rc = MPI_Cart_sub(comm_in(comm), remain_dims, &lib);
  *newcomm = comm_out(lib);
  return result(rc);
}
int32_t mpishim_Group_free(mpishim_handle_t* group) {
  // The library writes its null group into lib, and that value is then copied back to the caller
  // unchanged.
  MPI_Group lib = group_in(*group);
  int rc = MPI_Group_free(&lib);
  *group = group_out(lib);
  return result(rc);
}
int32_t mpishim_Group_incl(mpishim_handle_t group, int32_t n, const int32_t* ranks,
                           mpishim_handle_t* newgroup) {
  MPI_Group lib = MPI_GROUP_NULL;
  int rc = MPI_Group_incl(group_in(group), n, ranks, &lib);
  *newgroup = group_out(lib);
  return result(rc);
}

// Point-to-point.

int32_t mpishim_Send(const void* buf, int32_t count, mpishim_handle_t datatype, int32_t dest,
                     int32_t tag, mpishim_handle_t comm) {
  return result(MPI_Send(buf, count, type_in(datatype), dest, tag, comm_in(comm)));
}
int32_t mpishim_Rsend(const void* buf, int32_t count, mpishim_handle_t datatype, int32_t dest,
                      int32_t tag, mpishim_handle_t comm) {
  return result(MPI_Rsend(buf, count, type_in(datatype), dest, tag, comm_in(comm)));
}
int32_t mpishim_Recv(void* buf, int32_t count, mpishim_handle_t datatype, int32_t source,
                     int32_t tag, mpishim_handle_t comm, mpishim_status_t* status) {
  // Zero-initialised, so the status passed back is fully defined even if the library leaves fields
  // unwritten.
  MPI_Status lib{};
  int rc = MPI_Recv(buf, count, type_in(datatype), source_in(source), tag, comm_in(comm), &lib);
  status_out(status, lib);
  return result(rc);
}
int32_t mpishim_Sendrecv(const void* sendbuf, int32_t sendcount, mpishim_handle_t sendtype,
                         int32_t dest, int32_t sendtag, void* recvbuf, int32_t recvcount,
                         mpishim_handle_t recvtype, int32_t source, int32_t recvtag,
                         mpishim_handle_t comm, mpishim_status_t* status) {
  MPI_Status lib{};
  int rc = MPI_Sendrecv(sendbuf, sendcount, type_in(sendtype), dest, sendtag, recvbuf,
                        recvcount, type_in(recvtype), source_in(source), recvtag, comm_in(comm),
                        &lib);
  status_out(status, lib);
  return result(rc);
}
int32_t mpishim_Isend(const void* buf, int32_t count, mpishim_handle_t datatype, int32_t dest,
                      int32_t tag, mpishim_handle_t comm, mpishim_handle_t* request) {
  MPI_Request lib = MPI_REQUEST_NULL;
  int rc = MPI_Isend(buf, count, type_in(datatype), dest, tag, comm_in(comm), &lib);
  // A null request pointer discards the library's request handle; the send itself is still
  // started.
  if (request) *request = req_out(lib);
  return result(rc);
}
int32_t mpishim_Irecv(void* buf, int32_t count, mpishim_handle_t datatype, int32_t source,
                      int32_t tag, mpishim_handle_t comm, mpishim_handle_t* request) {
  MPI_Request lib = MPI_REQUEST_NULL;
  int rc = MPI_Irecv(buf, count, type_in(datatype), source_in(source), tag, comm_in(comm), &lib);
  if (request) *request = req_out(lib);
  return result(rc);
}
int32_t mpishim_Iprobe(int32_t source, int32_t tag, mpishim_handle_t comm, int32_t* flag,
                       mpishim_status_t* status) {
  MPI_Status lib{};
  int rc = MPI_Iprobe(source_in(source), tag, comm_in(comm), flag, &lib);
  // The status is copied only when a matching message is waiting, so a negative probe leaves
  // *status untouched.
  if (*flag) status_out(status, lib);
  return result(rc);
}
int32_t mpishim_Test(mpishim_handle_t* request, int32_t* flag, mpishim_status_t* status) {
  // The request is converted in, updated by the library, and written back even when the test finds
  // it incomplete.
  MPI_Request lib = req_in(*request);
  MPI_Status st{};
  int rc = MPI_Test(&lib, flag, &st);
  *request = req_out(lib);
  if (flag) status_out(status, st);
  return result(rc);
}
int32_t mpishim_Wait(mpishim_handle_t* request, mpishim_status_t* status) {
  MPI_Request lib = req_in(*request);
  MPI_Status st{};
  // After completion the library resets lib to MPI_REQUEST_NULL, which is stored back as
  // MPISHIM_REQUEST_NULL.
  int rc = MPI_Wait(&lib, &st);
  *request = req_out(lib);
  status_out(status, st);
  return result(rc);
}

// Array operations: the library takes 32-bit handles in its arrays.

int32_t mpishim_Testall(int32_t count, mpishim_handle_t* requests, int32_t* flag,
                        mpishim_status_t* statuses) {
  // An empty set counts as complete at once. No memory is allocated and the library is not
  // entered.
  if (count == 0) {
    if (flag) *flag = 1;
    return MPISHIM_SUCCESS;
  }
  // Two scratch arrays hold the narrowed request handles and the library's statuses. A negative
  // count makes both allocations fail and yields MPISHIM_ERR_NO_MEM.
  auto* reqs = static_cast<MPI_Request*>(temp_malloc(count, sizeof(MPI_Request)));
  auto* sts = static_cast<MPI_Status*>(temp_malloc(count, sizeof(MPI_Status)));
  // Both arrays are freed whichever one failed.
  if (!reqs || !sts) {
    mem_free_entry(reqs);
    mem_free_entry(sts);
    return MPISHIM_ERR_NO_MEM;
  }
  // Each 64-bit request is narrowed into the library's 32-bit array before the call and widened
  // back afterwards.
  for (int32_t i = 0; i < count; ++i) reqs[i] = req_in(requests[i]);
  int rc = MPI_Testall(count, reqs, flag, sts);
  if (flag) {
    for (int32_t i = 0; i < count; ++i) requests[i] = req_out(reqs[i]);
    if (wanted(statuses))
      for (int32_t i = 0; i < count; ++i) mpishim_status_from_lib(&statuses[i], &sts[i]);
  }
  mem_free_entry(reqs);
  mem_free_entry(sts);
  return result(rc);
}

int32_t mpishim_Waitall(int32_t count, mpishim_handle_t* requests, mpishim_status_t* statuses) {
  MPI_Request* reqs = nullptr;
  // With a null array or a count of zero or less, the library gets a null request array and
  // nothing is copied back.
  if (count > 0 && requests) {
    reqs = static_cast<MPI_Request*>(temp_calloc(count, sizeof(MPI_Request)));
    if (!reqs) return MPISHIM_ERR_NO_MEM;
    for (int32_t i = 0; i < count; ++i) reqs[i] = req_in(requests[i]);
  }
  MPI_Status* sts = nullptr;
  MPI_Status* lib_statuses = nullptr;
  // Statuses are only allocated when the caller both wants them and gives a non-null array with a
  // positive count. Otherwise lib_statuses stays null.
  if (!wanted(statuses)) {
    // 0 asks for no statuses just as 1 does; the library refuses a null
    // array.
    lib_statuses = MPI_STATUSES_IGNORE;
  } else if (count > 0 && statuses) {
    sts = static_cast<MPI_Status*>(temp_calloc(count, sizeof(MPI_Status)));
    // Before returning, the requests are copied back and the scratch array freed. No wait has
    // happened, so each converted handle round-trips to its old value.
    if (!sts) {
      if (reqs) {
        for (int32_t i = 0; i < count; ++i) requests[i] = req_out(reqs[i]);
        mem_free_entry(reqs);
      }
      return MPISHIM_ERR_NO_MEM;
    }
    lib_statuses = sts;
  }
  // On return every completed request in reqs is MPI_REQUEST_NULL, and the copy-back below passes
  // that on to the caller.
  int rc = MPI_Waitall(count, reqs, lib_statuses);
  if (reqs) {
    for (int32_t i = 0; i < count; ++i) requests[i] = req_out(reqs[i]);
    mem_free_entry(reqs);
  }
  if (sts) {
    for (int32_t i = 0; i < count; ++i) mpishim_status_from_lib(&statuses[i], &sts[i]);
    mem_free_entry(sts);
  }
  return result(rc);
}

int32_t mpishim_Waitany(int32_t count, mpishim_handle_t* requests, int32_t* index,
                        mpishim_status_t* status) {
  // A negative count yields nullptr and MPISHIM_ERR_NO_MEM. For a count of zero a null result is
  // accepted and passed to the library as the empty array.
  auto* reqs = static_cast<MPI_Request*>(temp_calloc(count, sizeof(MPI_Request)));
  if (!reqs && count != 0) return MPISHIM_ERR_NO_MEM;
  bool given = count > 0 && requests;
  if (given)
    for (int32_t i = 0; i < count; ++i) reqs[i] = req_in(requests[i]);
  MPI_Status st{};
  int rc = MPI_Waitany(count, reqs, index, &st);
  // On failure the caller's requests and status are left as they were; only *index may have been
  // written by the library.
  if (rc != MPI_SUCCESS) {
    mem_free_entry(reqs);
    return result(rc);
  }
  // Writes back all requests; only the one completed at *index has changed, to
  // MPISHIM_REQUEST_NULL.
  if (given)
    for (int32_t i = 0; i < count; ++i) requests[i] = req_out(reqs[i]);
  status_out(status, st);
  mem_free_entry(reqs);
  return MPISHIM_SUCCESS;
}

// Datatypes and operators.

int32_t mpishim_Type_commit(mpishim_handle_t* datatype) {
  MPI_Datatype lib = type_in(*datatype);
  int rc = MPI_Type_commit(&lib);
  *datatype = type_out(lib);
  return result(rc);
}
int32_t mpishim_Type_free(mpishim_handle_t* datatype) {
  MPI_Datatype lib = type_in(*datatype);
  int rc = MPI_Type_free(&lib);
  *datatype = type_out(lib);
  return result(rc);
}
int32_t mpishim_Type_contiguous(int32_t count, mpishim_handle_t oldtype,
                                mpishim_handle_t* newtype) {
  MPI_Datatype lib = MPI_DATATYPE_NULL;
  int rc = MPI_Type_contiguous(count, type_in(oldtype), &lib);
  *newtype = type_out(lib);
  return result(rc);
}
int32_t mpishim_Type_create_struct(int32_t count, const int32_t* blocklengths,
                                   const int64_t* displacements, const mpishim_handle_t* types,
                                   mpishim_handle_t* newtype) {
  MPI_Aint* displs = nullptr;
  MPI_Datatype* libtypes = nullptr;
  // With a zero count the library receives null arrays; a negative count makes the allocation fail
  // and yields MPISHIM_ERR_NO_MEM.
  if (count != 0) {
    displs = static_cast<MPI_Aint*>(temp_calloc(count, sizeof(MPI_Aint)));
    libtypes = static_cast<MPI_Datatype*>(temp_calloc(count, sizeof(MPI_Datatype)));
    if (!displs || !libtypes) {
      mem_free_entry(displs);
      mem_free_entry(libtypes);
      return MPISHIM_ERR_NO_MEM;
    }
    // Displacements are copied one by one into MPI_Aint, and each member datatype is mapped
    // through kTypes.
    for (int32_t i = 0; i < count; ++i) {
      displs[i] = displacements[i];
      libtypes[i] = type_in(types[i]);
    }
  }
  MPI_Datatype lib = MPI_DATATYPE_NULL;
  int rc = MPI_Type_create_struct(count, blocklengths, displs, libtypes, &lib);
  *newtype = type_out(lib);
  mem_free_entry(displs);
  mem_free_entry(libtypes);
  return result(rc);
}
int32_t mpishim_Type_indexed(int32_t count, const int32_t* blocklengths,
                             const int32_t* displacements, mpishim_handle_t oldtype,
                             mpishim_handle_t* newtype) {
  MPI_Datatype lib = MPI_DATATYPE_NULL;
  int rc = MPI_Type_indexed(count, blocklengths, displacements, type_in(oldtype), &lib);
  // Unlike Type_contiguous and Type_create_struct, the indexed, vector and resized constructors
  // leave *newtype untouched when the library fails.
  if (rc == MPI_SUCCESS) *newtype = type_out(lib);
  return result(rc);
}
int32_t mpishim_Type_vector(int32_t count, int32_t blocklength, int32_t stride,
                            mpishim_handle_t oldtype, mpishim_handle_t* newtype) {
  MPI_Datatype lib = MPI_DATATYPE_NULL;
  int rc = MPI_Type_vector(count, blocklength, stride, type_in(oldtype), &lib);
  if (rc == MPI_SUCCESS) *newtype = type_out(lib);
  return result(rc);
}
int32_t mpishim_Type_create_resized(mpishim_handle_t oldtype, int64_t lb, int64_t extent,
                                    mpishim_handle_t* newtype) {
  MPI_Datatype lib = MPI_DATATYPE_NULL;
  int rc = MPI_Type_create_resized(type_in(oldtype), lb, extent, &lib);
  if (rc == MPI_SUCCESS) *newtype = type_out(lib);
  return result(rc);
}
int32_t mpishim_Op_create(mpishim_user_function_t* function, int32_t commute,
                          mpishim_handle_t* op) {
  MPI_Op lib = MPI_OP_NULL;
  // The user function is handed to the library directly. A new operator's handle comes back
  // through kOps.out, and a value that matches no table slot is returned sign-extended.
  int rc = MPI_Op_create(function, commute, &lib);
  *op = op_out(lib);
  return result(rc);
}
int32_t mpishim_Op_free(mpishim_handle_t* op) {
  MPI_Op lib = op_in(*op);
  int rc = MPI_Op_free(&lib);
  *op = op_out(lib);
  return result(rc);
}
int32_t mpishim_Get_address(const void* location, int64_t* address) {
  MPI_Aint lib = 0;
  // The same width is asserted above, so the address reaches *address without narrowing.
  int rc = MPI_Get_address(location, &lib);
  *address = lib;
  return result(rc);
}
int32_t mpishim_Pack(const void* inbuf, int32_t incount, mpishim_handle_t datatype, void* outbuf,
                     int32_t outsize, int32_t* position, mpishim_handle_t comm) {
  // position is read and advanced by the library, so successive calls append into the same outbuf.
  return result(
      MPI_Pack(inbuf, incount, type_in(datatype), outbuf, outsize, position, comm_in(comm)));
}
int32_t mpishim_Pack_size(int32_t incount, mpishim_handle_t datatype, mpishim_handle_t comm,
                          int32_t* size) {
  return result(MPI_Pack_size(incount, type_in(datatype), comm_in(comm), size));
}
int32_t mpishim_Unpack(const void* inbuf, int32_t insize, int32_t* position, void* outbuf,
                       int32_t outcount, mpishim_handle_t datatype, mpishim_handle_t comm) {
  return result(
      MPI_Unpack(inbuf, insize, position, outbuf, outcount, type_in(datatype), comm_in(comm)));
}

// Collectives.

int32_t mpishim_Barrier(mpishim_handle_t comm) { return result(MPI_Barrier(comm_in(comm))); }
int32_t mpishim_Bcast(void* buffer, int32_t count, mpishim_handle_t datatype, int32_t root,
                      mpishim_handle_t comm) {
  return result(MPI_Bcast(buffer, count, type_in(datatype), root, comm_in(comm)));
}
int32_t mpishim_Reduce(const void* sendbuf, void* recvbuf, int32_t count,
                       mpishim_handle_t datatype, mpishim_handle_t op, int32_t root,
                       mpishim_handle_t comm) {
  // op_in maps the four predefined operators. A handle from Op_create is not in the table and
  // passes through low32 unchanged.
  return result(
      MPI_Reduce(sendbuf, recvbuf, count, type_in(datatype), op_in(op), root, comm_in(comm)));
}
int32_t mpishim_Allreduce(const void* sendbuf, void* recvbuf, int32_t count,
                          mpishim_handle_t datatype, mpishim_handle_t op, mpishim_handle_t comm) {
  return result(
      MPI_Allreduce(sendbuf, recvbuf, count, type_in(datatype), op_in(op), comm_in(comm)));
}
int32_t mpishim_Allgather(const void* sendbuf, int32_t sendcount, mpishim_handle_t sendtype,
                          void* recvbuf, int32_t recvcount, mpishim_handle_t recvtype,
                          mpishim_handle_t comm) {
  return result(MPI_Allgather(sendbuf, sendcount, type_in(sendtype), recvbuf, recvcount,
                              type_in(recvtype), comm_in(comm)));
}
int32_t mpishim_Allgatherv(const void* sendbuf, int32_t sendcount, mpishim_handle_t sendtype,
                           void* recvbuf, const int32_t* recvcounts, const int32_t* displs,
                           mpishim_handle_t recvtype, mpishim_handle_t comm) {
  return result(MPI_Allgatherv(sendbuf, sendcount, type_in(sendtype), recvbuf, recvcounts,
                               displs, type_in(recvtype), comm_in(comm)));
}
int32_t mpishim_Alltoall(const void* sendbuf, int32_t sendcount, mpishim_handle_t sendtype,
                         void* recvbuf, int32_t recvcount, mpishim_handle_t recvtype,
                         mpishim_handle_t comm) {
  return result(MPI_Alltoall(sendbuf, sendcount, type_in(sendtype), recvbuf, recvcount,
                             type_in(recvtype), comm_in(comm)));
}
int32_t mpishim_Alltoallv(const void* sendbuf, const int32_t* sendcounts, const int32_t* sdispls,
                          mpishim_handle_t sendtype, void* recvbuf, const int32_t* recvcounts,
                          const int32_t* rdispls, mpishim_handle_t recvtype,
                          mpishim_handle_t comm) {
  return result(MPI_Alltoallv(sendbuf, sendcounts, sdispls, type_in(sendtype), recvbuf,
                              recvcounts, rdispls, type_in(recvtype), comm_in(comm)));
}
int32_t mpishim_Gatherv(const void* sendbuf, int32_t sendcount, mpishim_handle_t sendtype,
                        void* recvbuf, const int32_t* recvcounts, const int32_t* displs,
                        mpishim_handle_t recvtype, int32_t root, mpishim_handle_t comm) {
  return result(MPI_Gatherv(sendbuf, sendcount, type_in(sendtype), recvbuf, recvcounts, displs,
                            type_in(recvtype), root, comm_in(comm)));
}
int32_t mpishim_Scatterv(const void* sendbuf, const int32_t* sendcounts, const int32_t* displs,
                         mpishim_handle_t sendtype, void* recvbuf, int32_t recvcount,
                         mpishim_handle_t recvtype, int32_t root, mpishim_handle_t comm) {
  // As in every collective here, sendtype and recvtype are mapped separately, so each may be a
  // predefined identifier or a library handle.
  return result(MPI_Scatterv(sendbuf, sendcounts, displs, type_in(sendtype), recvbuf, recvcount,
                             type_in(recvtype), root, comm_in(comm)));
}
