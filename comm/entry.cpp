// Entry points: each packs its call into a request record on its own stack
// and posts it to the dispatcher. Every shim operation is reached through an
// adapter of the dispatcher's callback type that unpacks the seven arguments
// into the operation's own parameter types.
#include <cstdint>

#include "comm/dispatch.h"
#include "comm/mpi.h"
#include "comm/shim.h"

namespace {

// Turns a packed argument back into a pointer of the operation's type, the reverse of the pointer
// overload of arg; going through intptr_t matches the 64-bit word to the address width.
template <class T>
T* ptr(int64_t a) {
  return reinterpret_cast<T*>(static_cast<intptr_t>(a));
}
// Narrows an int32 argument that was sign-extended on packing, so negative values such as a rank
// of -1 come back unchanged.
int32_t i32(int64_t a) { return static_cast<int32_t>(a); }

// Integers and handles pass through; an int32 argument is sign-extended on its conversion to
// int64_t. Any pointer, const or not, picks the overload below.
int64_t arg(int64_t v) { return v; }
template <class T>
int64_t arg(T* p) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(p));
}

// Each adapter has the callback's seven-argument shape, reads its words in the order the entry
// point passed them, and ignores the unused trailing ones, which post leaves at 0.
int32_t run_comm_rank(int64_t comm, int64_t rank, int64_t, int64_t, int64_t, int64_t, int64_t) {
  return mpishim_Comm_rank(comm, ptr<int32_t>(rank));
}
int32_t run_comm_size(int64_t comm, int64_t size, int64_t, int64_t, int64_t, int64_t, int64_t) {
  return mpishim_Comm_size(comm, ptr<int32_t>(size));
}
int32_t run_comm_split(int64_t comm, int64_t colour, int64_t key, int64_t newcomm, int64_t,
                       int64_t, int64_t) {
  return mpishim_Comm_split(comm, i32(colour), i32(key), ptr<mpishim_handle_t>(newcomm));
}
int32_t run_comm_split_shared(int64_t comm, int64_t key, int64_t newcomm, int64_t, int64_t, int64_t,
                              int64_t) {
  return mpishim_Comm_split_shared(comm, i32(key), ptr<mpishim_handle_t>(newcomm));
}
int32_t run_comm_free(int64_t comm, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) {
  return mpishim_Comm_free(ptr<mpishim_handle_t>(comm));
}
// The send and receive adapters use all seven argument words.
int32_t run_isend(int64_t buf, int64_t count, int64_t type, int64_t dest, int64_t tag,
                  int64_t comm, int64_t request) {
  return mpishim_Isend(ptr<const void>(buf), i32(count), type, i32(dest), i32(tag), comm,
                       ptr<mpishim_handle_t>(request));
}
int32_t run_irecv(int64_t buf, int64_t count, int64_t type, int64_t source, int64_t tag,
                  int64_t comm, int64_t request) {
  return mpishim_Irecv(ptr<void>(buf), i32(count), type, i32(source), i32(tag), comm,
                       ptr<mpishim_handle_t>(request));
}
// Run once by Test and as a polled request by Wait and the blocking calls: with poll set, serve
// reruns it until the flag, args[1], reads non-zero, so the flag pointer must stay second.
int32_t run_test(int64_t request, int64_t flag, int64_t status, int64_t, int64_t, int64_t,
                 int64_t) {
  return mpishim_Test(ptr<mpishim_handle_t>(request), ptr<int32_t>(flag),
                      ptr<mpishim_status_t>(status));
}
int32_t run_iprobe(int64_t source, int64_t tag, int64_t comm, int64_t flag, int64_t status,
                   int64_t, int64_t) {
  return mpishim_Iprobe(i32(source), i32(tag), comm, ptr<int32_t>(flag),
                        ptr<mpishim_status_t>(status));
}
int32_t run_barrier(int64_t comm, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t) {
  return mpishim_Barrier(comm);
}

// Packs the arguments in order into args, zero-filling the rest; more than seven do not compile.
// The record lives in this frame, and KRT_mpi returns only once its slot is clear, after which the
// dispatcher no longer touches it.
template <class... A>
int32_t post(const char* label, KRT_mpi_callback_t callback, int32_t poll, A... a) {
  KRT_mpi_request_t r{label, callback, poll, {arg(a)...}, 0};
  return KRT_mpi(&r);
}

// A blocking operation: a start, then a test re-run on every pass of the
// combining thread until it reports completion. The request starts as the
// null request, so a start that fails completes at the first test instead
// of polling a handle that was never set.
int32_t blocking(const char* label, KRT_mpi_callback_t start, const void* buf, int32_t count,
                 mpishim_handle_t datatype, int32_t peer, int32_t tag, mpishim_handle_t comm,
                 mpishim_status_t* status) {
  mpishim_handle_t request = MPISHIM_REQUEST_NULL;
  // The start writes the handle through &request; the polled test below then reads the same
  // variable.
  post(label, start, 0, buf, count, datatype, peer, tag, comm, &request);
  // The flag lives in this frame, which stays alive while this thread spins in KRT_mpi and the
  // combining thread reruns the test.
  int32_t flag = 0;
  return post(label, run_test, 1, &request, &flag, status);
}

}  // namespace

// Each entry point passes its own name as the label and its arguments in the operation's parameter
// order, which the matching adapter unpacks.
int32_t znk_mptarvola_xMPI_Comm_rank(mpishim_handle_t comm, int32_t* rank) {
  return post("znk_mptarvola_xMPI_Comm_rank", run_comm_rank, 0, comm, rank);
}
int32_t znk_mptarvola_xMPI_Comm_size(mpishim_handle_t comm, int32_t* size) {
  return post("znk_mptarvola_xMPI_Comm_size", run_comm_size, 0, comm, size);
}
int32_t znk_mptarvola_xMPI_Comm_split(mpishim_handle_t comm, int32_t colour, int32_t key,
                                      mpishim_handle_t* newcomm) {
  return post("znk_mptarvola_xMPI_Comm_split", run_comm_split, 0, comm, colour, key, newcomm);
}
int32_t znk_mptarvola_xMPI_Comm_split_shared(mpishim_handle_t comm, int32_t key,
                                             mpishim_handle_t* newcomm) {
  return post("znk_mptarvola_xMPI_Comm_split_shared", run_comm_split_shared, 0, comm, key, newcomm);
}
int32_t znk_mptarvola_xMPI_Comm_free(mpishim_handle_t* comm) {
  return post("znk_mptarvola_xMPI_Comm_free", run_comm_free, 0, comm);
}
int32_t znk_mptarvola_xMPI_Isend(const void* buf, int32_t count, mpishim_handle_t datatype,
                                 int32_t dest, int32_t tag, mpishim_handle_t comm,
                                 mpishim_handle_t* request) {
  return post("znk_mptarvola_xMPI_Isend", run_isend, 0, buf, count, datatype, dest, tag, comm,
              request);
}
int32_t znk_mptarvola_xMPI_Irecv(void* buf, int32_t count, mpishim_handle_t datatype,
                                 int32_t source, int32_t tag, mpishim_handle_t comm,
                                 mpishim_handle_t* request) {
  return post("znk_mptarvola_xMPI_Irecv", run_irecv, 0, buf, count, datatype, source, tag, comm,
              request);
}
int32_t znk_mptarvola_xMPI_Test(mpishim_handle_t* request, int32_t* flag,
                                mpishim_status_t* status) {
  return post("znk_mptarvola_xMPI_Test", run_test, 0, request, flag, status);
}
// Posts the test as a polled request, so the combining thread reruns it between other threads'
// requests until it completes, while this thread only waits for its slot to clear.
int32_t znk_mptarvola_xMPI_Wait(mpishim_handle_t* request, mpishim_status_t* status) {
  int32_t flag = 0;
  return post("znk_mptarvola_xMPI_Wait", run_test, 1, request, &flag, status);
}
int32_t znk_mptarvola_xMPI_Send(const void* buf, int32_t count, mpishim_handle_t datatype,
                                int32_t dest, int32_t tag, mpishim_handle_t comm) {
  return blocking("znk_mptarvola_xMPI_Send", run_isend, buf, count, datatype, dest, tag, comm,
                  reinterpret_cast<mpishim_status_t*>(1));
}
int32_t znk_mptarvola_xMPI_Recv(void* buf, int32_t count, mpishim_handle_t datatype,
                                int32_t source, int32_t tag, mpishim_handle_t comm,
                                mpishim_status_t* status) {
  return blocking("znk_mptarvola_xMPI_Recv", run_irecv, buf, count, datatype, source, tag, comm,
                  status);
}
// Offered, not used by the system; routed like the others so that they too
// keep to one thread inside the library.
int32_t znk_mptarvola_xMPI_Iprobe(int32_t source, int32_t tag, mpishim_handle_t comm,
                                  int32_t* flag, mpishim_status_t* status) {
  return post("znk_mptarvola_xMPI_Iprobe", run_iprobe, 0, source, tag, comm, flag, status);
}
int32_t znk_mptarvola_xMPI_Barrier(mpishim_handle_t comm) {
  return post("znk_mptarvola_xMPI_Barrier", run_barrier, 0, comm);
}

// Abort and Wtime call the shim directly instead of posting, so they run on the calling thread
// even while another thread is combining.
int32_t znk_mptarvola_xMPI_Abort(mpishim_handle_t comm, int32_t errorcode) {
  return mpishim_Abort(comm, errorcode);
}
double znk_mptarvola_xMPI_Wtime() { return mpishim_Wtime(); }

// The tables are sized from KRT_global.nthreads before the library starts, so nthreads must
// already hold the number of threads that will call in, as the matgen benchmark sets it first.
int32_t KRT_mpi_init(int32_t* argc, char*** argv) {
  KRT_mpi_tables_open();
  return mpishim_Init(argc, argv);
}

// The tables close only after finalize returns, so requests posted before it can still be served.
int32_t KRT_mpi_finalize() {
  int32_t rc = mpishim_Finalize();
  KRT_mpi_tables_close();
  return rc;
}

// Starts the library only to abort it and opens no tables, since abort goes straight to the shim;
// if the start fails its code is returned and nothing is aborted.
int32_t KRT_mpi_abort_unstarted(int32_t errorcode) {
  int32_t rc = mpishim_Init(nullptr, nullptr);
  if (rc != MPISHIM_SUCCESS) return rc;
  return mpishim_Abort(MPISHIM_COMM_WORLD, errorcode);
}
