// The message-passing layer: 64-bit handles, fixed identifiers for MPI's
// predefined objects, and the entry points through which every other part of
// the system reaches MPI. Any thread may call the routed entry points; the
// dispatcher lets one thread at a time into the library.
#pragma once
#include <cstdint>

// A fixed identifier (100000001 to 100000028) or the library's own 32-bit
// handle sign-extended.
typedef int64_t mpishim_handle_t;

// Result codes. 100000028 is also the datatype MPISHIM_UNSIGNED_SHORT; the
// two never travel in the same place.
constexpr int32_t MPISHIM_SUCCESS = 0;
constexpr int32_t MPISHIM_ERR_GENERIC = 100000010;
constexpr int32_t MPISHIM_ERR_OTHER = 100000011;
constexpr int32_t MPISHIM_ERR_UNKNOWN = 100000012;
constexpr int32_t MPISHIM_ERR_NO_MEM = 100000028;

// Integers with a fixed meaning: source wildcard, split colour and the two
// communicator comparison results.
constexpr int32_t MPISHIM_ANY_SOURCE = 100000001;
constexpr int32_t MPISHIM_SIMILAR = 100000023;
constexpr int32_t MPISHIM_UNDEFINED = 100000026;
constexpr int32_t MPISHIM_UNEQUAL = 100000027;

// Communicators, request, attribute key.
constexpr mpishim_handle_t MPISHIM_COMM_NULL = 100000003;
constexpr mpishim_handle_t MPISHIM_COMM_WORLD = 100000004;
constexpr mpishim_handle_t MPISHIM_REQUEST_NULL = 100000022;
constexpr int32_t MPISHIM_TAG_UB = 100000025;

// Datatypes.
constexpr mpishim_handle_t MPISHIM_BYTE = 100000002;
constexpr mpishim_handle_t MPISHIM_COMPLEX = 100000005;
constexpr mpishim_handle_t MPISHIM_DOUBLE = 100000006;
constexpr mpishim_handle_t MPISHIM_DOUBLE_INT = 100000007;
constexpr mpishim_handle_t MPISHIM_DOUBLE_COMPLEX = 100000008;
constexpr mpishim_handle_t MPISHIM_DOUBLE_PRECISION = 100000009;
constexpr mpishim_handle_t MPISHIM_FLOAT = 100000013;
constexpr mpishim_handle_t MPISHIM_INT = 100000014;
constexpr mpishim_handle_t MPISHIM_INTEGER = 100000015;
constexpr mpishim_handle_t MPISHIM_LONG_LONG = 100000016;
constexpr mpishim_handle_t MPISHIM_PACKED = 100000020;
constexpr mpishim_handle_t MPISHIM_REAL = 100000021;
constexpr mpishim_handle_t MPISHIM_UNSIGNED_SHORT = 100000028;

// Reduction operators.
constexpr mpishim_handle_t MPISHIM_MAX = 100000017;
constexpr mpishim_handle_t MPISHIM_MAXLOC = 100000018;
constexpr mpishim_handle_t MPISHIM_MIN = 100000019;
constexpr mpishim_handle_t MPISHIM_SUM = 100000024;

// Source, tag and error of a message, then the library's whole status record
// in the first bytes of lib_status (the rest is never written). Wherever a
// status pointer is taken, 0 or 1 asks for no status.
struct mpishim_status_t {
  int32_t source;
  int32_t tag;
  int32_t error;
  unsigned char lib_status[52];
};

// Sizes the dispatcher for KRT_global.nthreads threads and starts MPI.
int32_t KRT_mpi_init(int32_t* argc, char*** argv);
// Ends MPI and releases the dispatcher's tables; no routed entry point may
// be called afterwards.
int32_t KRT_mpi_finalize();
// For a process that stops before KRT_mpi_init while the others of its run
// wait for it inside MPI's start: starts MPI on its own, without the
// dispatcher, and aborts the whole run with errorcode. Returns only when MPI
// could not be started.
int32_t KRT_mpi_abort_unstarted(int32_t errorcode);

// Routed through the dispatcher.
int32_t znk_mptarvola_xMPI_Comm_rank(mpishim_handle_t comm, int32_t* rank);
int32_t znk_mptarvola_xMPI_Comm_size(mpishim_handle_t comm, int32_t* size);
int32_t znk_mptarvola_xMPI_Comm_split(mpishim_handle_t comm, int32_t colour, int32_t key,
                                      mpishim_handle_t* newcomm);
// The processes of comm on the caller's node (those that share its memory),
// ranked by key.
int32_t znk_mptarvola_xMPI_Comm_split_shared(mpishim_handle_t comm, int32_t key,
                                             mpishim_handle_t* newcomm);
int32_t znk_mptarvola_xMPI_Comm_free(mpishim_handle_t* comm);
int32_t znk_mptarvola_xMPI_Send(const void* buf, int32_t count, mpishim_handle_t datatype,
                                int32_t dest, int32_t tag, mpishim_handle_t comm);
int32_t znk_mptarvola_xMPI_Recv(void* buf, int32_t count, mpishim_handle_t datatype,
                                int32_t source, int32_t tag, mpishim_handle_t comm,
                                mpishim_status_t* status);
int32_t znk_mptarvola_xMPI_Isend(const void* buf, int32_t count, mpishim_handle_t datatype,
                                 int32_t dest, int32_t tag, mpishim_handle_t comm,
                                 mpishim_handle_t* request);
int32_t znk_mptarvola_xMPI_Irecv(void* buf, int32_t count, mpishim_handle_t datatype,
                                 int32_t source, int32_t tag, mpishim_handle_t comm,
                                 mpishim_handle_t* request);
int32_t znk_mptarvola_xMPI_Test(mpishim_handle_t* request, int32_t* flag,
                                mpishim_status_t* status);
int32_t znk_mptarvola_xMPI_Wait(mpishim_handle_t* request, mpishim_status_t* status);
int32_t znk_mptarvola_xMPI_Iprobe(int32_t source, int32_t tag, mpishim_handle_t comm,
                                  int32_t* flag, mpishim_status_t* status);
int32_t znk_mptarvola_xMPI_Barrier(mpishim_handle_t comm);

// Entered directly by the calling thread.
int32_t znk_mptarvola_xMPI_Abort(mpishim_handle_t comm, int32_t errorcode);
double znk_mptarvola_xMPI_Wtime();
