// The handle shim: one stateless wrapper per MPI function the system uses or
// offers, taking 64-bit handles and fixed identifiers and returning one of
// the five result codes. Private to the message-passing layer: only the
// dispatcher and its entry points call it.
#pragma once
#include <cstdint>

#include "comm/mpi.h"

// A reduction operator's function, as the library calls it (the datatype
// argument is the library's own 32-bit handle).
typedef void mpishim_user_function_t(void* invec, void* inoutvec, int32_t* len,
                                     int32_t* datatype);

// Converters.
int64_t mpishim_comm_to_lib(mpishim_handle_t comm);
// Goes the other way from mpishim_comm_to_lib: it takes the library's 32-bit communicator value
// and returns a handle the wrappers accept.
mpishim_handle_t mpishim_comm_from_lib(int32_t comm);
// By-address form of the communicator conversion: the handle is read through comm, the library's
// 32-bit value goes out through lib, and an int32_t is returned as well.
int32_t mpishim_comm_to_lib_ref(int32_t* lib, const mpishim_handle_t* comm);
// Reads the library's 32-bit communicator through a pointer and returns the matching handle.
mpishim_handle_t mpishim_comm_from_lib_ref(const int32_t* comm);
// Datatype and operator conversions follow the communicator pattern: toward the library the result
// is an int64_t, and from the library the input is a 32-bit value.
int64_t mpishim_type_to_lib(mpishim_handle_t type);
mpishim_handle_t mpishim_type_from_lib(int32_t type);
int64_t mpishim_op_to_lib(mpishim_handle_t op);
mpishim_handle_t mpishim_op_from_lib(int32_t op);
int32_t mpishim_copy_int(int32_t value, int32_t* dest);

// The remaining translation rules, shared by the wrappers.
int32_t mpishim_request_to_lib(mpishim_handle_t request);
// The request counterpart of the communicator rules, for the wrappers that create or complete
// requests.
mpishim_handle_t mpishim_request_from_lib(int32_t request);
int32_t mpishim_source_to_lib(int32_t source);
// Maps the library's answer to a communicator comparison into the shim's own value for it.
int32_t mpishim_compare_from_lib(int32_t result);
// Maps a library return code to the shim's result code.
int32_t mpishim_result_from_lib(int32_t code);
// Fills a wanted status (pointer 2 or above) from the library's record.
void mpishim_status_from_lib(mpishim_status_t* status, const void* lib_status);

// Wrappers, in MPI's argument order.
int32_t mpishim_Abort(mpishim_handle_t comm, int32_t errorcode);
// Each process sends sendcount items and receives recvcount items from every process, so recvbuf
// must hold recvcount times the size of comm in items of recvtype.
int32_t mpishim_Allgather(const void* sendbuf, int32_t sendcount, mpishim_handle_t sendtype,
                          void* recvbuf, int32_t recvcount, mpishim_handle_t recvtype,
                          mpishim_handle_t comm);
// recvcounts and displs hold one entry per process in comm, and the displacements are counted in
// items of recvtype.
int32_t mpishim_Allgatherv(const void* sendbuf, int32_t sendcount, mpishim_handle_t sendtype,
                           void* recvbuf, const int32_t* recvcounts, const int32_t* displs,
                           mpishim_handle_t recvtype, mpishim_handle_t comm);
// count items of datatype are combined element by element across comm with op, which may be a
// handle made by mpishim_Op_create.
int32_t mpishim_Allreduce(const void* sendbuf, void* recvbuf, int32_t count,
                          mpishim_handle_t datatype, mpishim_handle_t op, mpishim_handle_t comm);
int32_t mpishim_Alltoall(const void* sendbuf, int32_t sendcount, mpishim_handle_t sendtype,
                         void* recvbuf, int32_t recvcount, mpishim_handle_t recvtype,
                         mpishim_handle_t comm);
// Counts and displacements on both sides hold one entry for every process in comm.
int32_t mpishim_Alltoallv(const void* sendbuf, const int32_t* sendcounts, const int32_t* sdispls,
                          mpishim_handle_t sendtype, void* recvbuf, const int32_t* recvcounts,
                          const int32_t* rdispls, mpishim_handle_t recvtype,
                          mpishim_handle_t comm);
int32_t mpishim_Barrier(mpishim_handle_t comm);
// Collective: every process in comm calls it with the same root.
int32_t mpishim_Bcast(void* buffer, int32_t count, mpishim_handle_t datatype, int32_t root,
                      mpishim_handle_t comm);
// dims and periods hold ndims entries each, and the new communicator is written through comm_cart.
int32_t mpishim_Cart_create(mpishim_handle_t comm_old, int32_t ndims, const int32_t* dims,
                            const int32_t* periods, int32_t reorder,
                            mpishim_handle_t* comm_cart);
int32_t mpishim_Cart_sub(mpishim_handle_t comm, const int32_t* remain_dims,
                         mpishim_handle_t* newcomm);
int32_t mpishim_Comm_compare(mpishim_handle_t comm1, mpishim_handle_t comm2, int32_t* result);
int32_t mpishim_Comm_create(mpishim_handle_t comm, mpishim_handle_t group,
                            mpishim_handle_t* newcomm);
int32_t mpishim_Comm_dup(mpishim_handle_t comm, mpishim_handle_t* newcomm);
// Takes the handle by address, as MPI_Comm_free does; Group_free, Op_free and Type_free have the
// same form.
int32_t mpishim_Comm_free(mpishim_handle_t* comm);
// attribute_val is the caller's storage for the attribute's value, and flag tells whether keyval
// has a value on comm.
int32_t mpishim_Comm_get_attr(mpishim_handle_t comm, int32_t keyval, void* attribute_val,
                              int32_t* flag);
int32_t mpishim_Comm_group(mpishim_handle_t comm, mpishim_handle_t* group);
int32_t mpishim_Comm_rank(mpishim_handle_t comm, int32_t* rank);
int32_t mpishim_Comm_size(mpishim_handle_t comm, int32_t* size);
// Processes that pass the same colour form one new communicator, ordered by key and then by their
// old rank.
int32_t mpishim_Comm_split(mpishim_handle_t comm, int32_t colour, int32_t key,
                           mpishim_handle_t* newcomm);
// The processes of comm that share memory with the caller, that is, those
// on its node, ranked by key.
int32_t mpishim_Comm_split_shared(mpishim_handle_t comm, int32_t key, mpishim_handle_t* newcomm);
int32_t mpishim_Finalize();
int32_t mpishim_Gatherv(const void* sendbuf, int32_t sendcount, mpishim_handle_t sendtype,
                        void* recvbuf, const int32_t* recvcounts, const int32_t* displs,
                        mpishim_handle_t recvtype, int32_t root, mpishim_handle_t comm);
// The address comes back as an int64_t, the same width as the displacements of
// mpishim_Type_create_struct.
int32_t mpishim_Get_address(const void* location, int64_t* address);
int32_t mpishim_Group_free(mpishim_handle_t* group);
int32_t mpishim_Group_incl(mpishim_handle_t group, int32_t n, const int32_t* ranks,
                           mpishim_handle_t* newgroup);
// argc and argv are passed by address so the library may adjust them, as with MPI_Init.
int32_t mpishim_Init(int32_t* argc, char*** argv);
int32_t mpishim_Initialized(int32_t* flag);
// required is the thread level asked for; the level granted is written to provided and may be
// lower.
int32_t mpishim_Init_thread(int32_t* argc, char*** argv, int32_t required, int32_t* provided);
// flag becomes nonzero when a matching message is waiting; the message itself is not received.
int32_t mpishim_Iprobe(int32_t source, int32_t tag, mpishim_handle_t comm, int32_t* flag,
                       mpishim_status_t* status);
int32_t mpishim_Irecv(void* buf, int32_t count, mpishim_handle_t datatype, int32_t source,
                      int32_t tag, mpishim_handle_t comm, mpishim_handle_t* request);
int32_t mpishim_Isend(const void* buf, int32_t count, mpishim_handle_t datatype, int32_t dest,
                      int32_t tag, mpishim_handle_t comm, mpishim_handle_t* request);
// function has the mpishim_user_function_t form, and a nonzero commute declares the operator
// commutative.
int32_t mpishim_Op_create(mpishim_user_function_t* function, int32_t commute,
                          mpishim_handle_t* op);
int32_t mpishim_Op_free(mpishim_handle_t* op);
// position is read and written: packing starts at byte position and leaves it just past the packed
// data, so repeated calls append to outbuf, whose size is outsize bytes.
int32_t mpishim_Pack(const void* inbuf, int32_t incount, mpishim_handle_t datatype, void* outbuf,
                     int32_t outsize, int32_t* position, mpishim_handle_t comm);
// size receives an upper bound on the bytes mpishim_Pack needs for incount items.
int32_t mpishim_Pack_size(int32_t incount, mpishim_handle_t datatype, mpishim_handle_t comm,
                          int32_t* size);
int32_t mpishim_Recv(void* buf, int32_t count, mpishim_handle_t datatype, int32_t source,
                     int32_t tag, mpishim_handle_t comm, mpishim_status_t* status);
int32_t mpishim_Reduce(const void* sendbuf, void* recvbuf, int32_t count,
                       mpishim_handle_t datatype, mpishim_handle_t op, int32_t root,
                       mpishim_handle_t comm);
// Ready-mode send: the matching receive must already be posted, as MPI_Rsend requires.
int32_t mpishim_Rsend(const void* buf, int32_t count, mpishim_handle_t datatype, int32_t dest,
                      int32_t tag, mpishim_handle_t comm);
int32_t mpishim_Scatterv(const void* sendbuf, const int32_t* sendcounts, const int32_t* displs,
                         mpishim_handle_t sendtype, void* recvbuf, int32_t recvcount,
                         mpishim_handle_t recvtype, int32_t root, mpishim_handle_t comm);
int32_t mpishim_Send(const void* buf, int32_t count, mpishim_handle_t datatype, int32_t dest,
                     int32_t tag, mpishim_handle_t comm);
// Sends and receives in one call, so two processes exchanging with each other do not deadlock over
// which one sends first.
int32_t mpishim_Sendrecv(const void* sendbuf, int32_t sendcount, mpishim_handle_t sendtype,
                         int32_t dest, int32_t sendtag, void* recvbuf, int32_t recvcount,
                         mpishim_handle_t recvtype, int32_t source, int32_t recvtag,
                         mpishim_handle_t comm, mpishim_status_t* status);
// Checks one request without blocking; flag tells whether it has completed.
int32_t mpishim_Test(mpishim_handle_t* request, int32_t* flag, mpishim_status_t* status);
// requests and statuses each hold count entries, and flag is set only when every request has
// completed.
int32_t mpishim_Testall(int32_t count, mpishim_handle_t* requests, int32_t* flag,
                        mpishim_status_t* statuses);
int32_t mpishim_Type_commit(mpishim_handle_t* datatype);
int32_t mpishim_Type_contiguous(int32_t count, mpishim_handle_t oldtype,
                                mpishim_handle_t* newtype);
// displacements are 64-bit byte offsets, unlike the 32-bit displacements of mpishim_Type_indexed,
// which count elements of oldtype.
int32_t mpishim_Type_create_struct(int32_t count, const int32_t* blocklengths,
                                   const int64_t* displacements, const mpishim_handle_t* types,
                                   mpishim_handle_t* newtype);
int32_t mpishim_Type_free(mpishim_handle_t* datatype);
int32_t mpishim_Type_indexed(int32_t count, const int32_t* blocklengths,
                             const int32_t* displacements, mpishim_handle_t oldtype,
                             mpishim_handle_t* newtype);
// stride counts elements of oldtype from the start of one block to the start of the next.
int32_t mpishim_Type_vector(int32_t count, int32_t blocklength, int32_t stride,
                            mpishim_handle_t oldtype, mpishim_handle_t* newtype);
// lb and extent are given in bytes as 64-bit values.
int32_t mpishim_Type_create_resized(mpishim_handle_t oldtype, int64_t lb, int64_t extent,
                                    mpishim_handle_t* newtype);
// position advances through inbuf in the same way mpishim_Pack advances it through outbuf.
int32_t mpishim_Unpack(const void* inbuf, int32_t insize, int32_t* position, void* outbuf,
                       int32_t outcount, mpishim_handle_t datatype, mpishim_handle_t comm);
// Blocks until the request completes.
int32_t mpishim_Wait(mpishim_handle_t* request, mpishim_status_t* status);
int32_t mpishim_Waitall(int32_t count, mpishim_handle_t* requests, mpishim_status_t* statuses);
// index receives the position within requests of the request that completed.
int32_t mpishim_Waitany(int32_t count, mpishim_handle_t* requests, int32_t* index,
                        mpishim_status_t* status);
// Wall-clock time in seconds from an arbitrary origin, so only differences between two calls carry
// meaning.
double mpishim_Wtime();
