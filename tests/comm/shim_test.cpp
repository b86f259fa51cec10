// Translations of the handle shim, checked without starting the library: a
// wrapper that reached the library here would stop the process.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstddef>
#include <cstring>
#include <string_view>

#include "comm/mpi.h"
#include "comm/shim.h"

// The library's header is the interface the fixed identifiers are tied to.
static_assert(MPI_SUCCESS == 0);
static_assert(MPI_ANY_SOURCE == -2);
static_assert(MPI_BYTE == 0x4C00010D);
static_assert(MPI_COMM_NULL == 0x04000000);
static_assert(MPI_COMM_WORLD == 0x44000000);
static_assert(MPI_COMPLEX == 0x4C00081E);
static_assert(MPI_DOUBLE == 0x4C00080B);
static_assert(MPI_DOUBLE_INT == static_cast<int>(0x8C000001u));
static_assert(MPI_DOUBLE_COMPLEX == 0x4C001022);
static_assert(MPI_DOUBLE_PRECISION == 0x4C00081F);
static_assert(MPI_ERR_OTHER == 15);
static_assert(MPI_ERR_UNKNOWN == 13);
static_assert(MPI_FLOAT == 0x4C00040A);
static_assert(MPI_INT == 0x4C000405);
static_assert(MPI_INTEGER == 0x4C00041B);
static_assert(MPI_LONG_LONG == 0x4C000809);
static_assert(MPI_MAX == 0x58000001);
static_assert(MPI_MAXLOC == 0x5800000C);
static_assert(MPI_MIN == 0x58000002);
static_assert(MPI_PACKED == 0x4C00010F);
static_assert(MPI_REAL == 0x4C00041C);
static_assert(MPI_REQUEST_NULL == 0x2C000000);
static_assert(MPI_SIMILAR == 2);
static_assert(MPI_SUM == 0x58000003);
static_assert(MPI_TAG_UB == 0x64400001);
static_assert(MPI_UNSIGNED_SHORT == 0x4C000204);
static_assert(MPI_ERR_NO_MEM == 34);
// Status: count low word, count high word with the cancelled bit, source,
// tag, error.
static_assert(sizeof(MPI_Status) == 20);
static_assert(offsetof(MPI_Status, MPI_SOURCE) == 8);
static_assert(offsetof(MPI_Status, MPI_TAG) == 12);
static_assert(offsetof(MPI_Status, MPI_ERROR) == 16);
static_assert(offsetof(mpishim_status_t, lib_status) == 12 && sizeof(mpishim_status_t) == 64);
// The status-ignore value is a cast, which no constant expression may
// evaluate; its spelling in the header is pinned instead.
#define KRT_TEXT(x) #x
#define KRT_EXPANDED(x) KRT_TEXT(x)
static_assert(std::string_view(KRT_EXPANDED(MPI_STATUS_IGNORE)) == "(MPI_Status *)1");
static_assert(std::string_view(KRT_EXPANDED(MPI_STATUSES_IGNORE)) == "(MPI_Status *)1");

namespace {

enum Kind { COMM, TYPE, OP, REQUEST };

struct Fixed {
  mpishim_handle_t id;
  Kind kind;
  int32_t lib;
};

const Fixed kFixed[] = {
    {MPISHIM_COMM_NULL, COMM, MPI_COMM_NULL},
    {MPISHIM_COMM_WORLD, COMM, MPI_COMM_WORLD},
    {MPISHIM_BYTE, TYPE, MPI_BYTE},
    {MPISHIM_COMPLEX, TYPE, MPI_COMPLEX},
    {MPISHIM_DOUBLE, TYPE, MPI_DOUBLE},
    {MPISHIM_DOUBLE_INT, TYPE, MPI_DOUBLE_INT},
    {MPISHIM_DOUBLE_COMPLEX, TYPE, MPI_DOUBLE_COMPLEX},
    {MPISHIM_DOUBLE_PRECISION, TYPE, MPI_DOUBLE_PRECISION},
    {MPISHIM_FLOAT, TYPE, MPI_FLOAT},
    {MPISHIM_INT, TYPE, MPI_INT},
    {MPISHIM_INTEGER, TYPE, MPI_INTEGER},
    {MPISHIM_LONG_LONG, TYPE, MPI_LONG_LONG},
    {MPISHIM_PACKED, TYPE, MPI_PACKED},
    {MPISHIM_REAL, TYPE, MPI_REAL},
    {MPISHIM_UNSIGNED_SHORT, TYPE, MPI_UNSIGNED_SHORT},
    {MPISHIM_MAX, OP, MPI_MAX},
    {MPISHIM_MAXLOC, OP, MPI_MAXLOC},
    {MPISHIM_MIN, OP, MPI_MIN},
    {MPISHIM_SUM, OP, MPI_SUM},
    {MPISHIM_REQUEST_NULL, REQUEST, MPI_REQUEST_NULL},
};

int64_t to_lib(Kind k, mpishim_handle_t h) {
  switch (k) {
    case COMM: return mpishim_comm_to_lib(h);
    case TYPE: return mpishim_type_to_lib(h);
    case OP: return mpishim_op_to_lib(h);
    default: return mpishim_request_to_lib(h);
  }
}
mpishim_handle_t from_lib(Kind k, int32_t v) {
  switch (k) {
    case COMM: return mpishim_comm_from_lib(v);
    case TYPE: return mpishim_type_from_lib(v);
    case OP: return mpishim_op_from_lib(v);
    default: return mpishim_request_from_lib(v);
  }
}

const Fixed* fixed_of(Kind k, mpishim_handle_t id) {
  for (const Fixed& f : kFixed)
    if (f.kind == k && f.id == id) return &f;
  return nullptr;
}

}  // namespace

TEST(Shim, FixedIdentifiersBothWays) {
  for (const Fixed& f : kFixed) {
    SCOPED_TRACE(f.id);
    EXPECT_EQ(to_lib(f.kind, f.id), f.lib);
    EXPECT_EQ(from_lib(f.kind, f.lib), f.id);
  }
}

// Every number around the identifier range, taken as each kind: only the
// identifiers of that kind translate; every other value reaches the library
// as its own low 32 bits (so MPISHIM_COMM_WORLD as a datatype is 100000004).
TEST(Shim, OnlyIdentifiersOfTheirKindTranslate) {
  for (Kind k : {COMM, TYPE, OP, REQUEST}) {
    for (mpishim_handle_t id = 99999999; id <= 100000030; ++id) {
      SCOPED_TRACE(testing::Message() << "kind " << k << " value " << id);
      const Fixed* f = fixed_of(k, id);
      EXPECT_EQ(to_lib(k, id), f ? f->lib : id);
    }
  }
}

// Bit k of each validity mask is set exactly for the identifiers of that kind.
TEST(Shim, ValidityMasksMatchIdentifierTable) {
  uint32_t types = 0, ops = 0;
  for (const Fixed& f : kFixed) {
    if (f.kind == TYPE) types |= 1u << (f.id - 100000002);
    if (f.kind == OP) ops |= 1u << (f.id - 100000017);
  }
  EXPECT_EQ(types, 0x040C78F9u);
  EXPECT_EQ(ops, 0x87u);
}

// Library values without identifiers come back sign-extended and go back
// unchanged; a 64-bit value is cut to its low word, not matched.
TEST(Shim, LibraryHandlesPassThrough) {
  struct Row {
    Kind kind;
    int32_t lib;
  };
  const Row rows[] = {
      {TYPE, MPI_DATATYPE_NULL},
      {TYPE, static_cast<int32_t>(0xCC000007u)},  // a derived datatype
      {TYPE, MPI_LONG},
      {OP, MPI_PROD},
      {OP, MPI_OP_NULL},
      {COMM, static_cast<int32_t>(0x84000003u)},
      {COMM, MPI_COMM_SELF},
      {REQUEST, static_cast<int32_t>(0xAC000001u)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lib);
    mpishim_handle_t h = from_lib(r.kind, r.lib);
    EXPECT_EQ(h, static_cast<int64_t>(r.lib));
    EXPECT_EQ(to_lib(r.kind, h), r.lib);
  }
  EXPECT_EQ(mpishim_type_to_lib((int64_t{1} << 32) + MPISHIM_INT), MPISHIM_INT);
  EXPECT_EQ(mpishim_comm_to_lib((int64_t{1} << 32) + MPISHIM_COMM_WORLD), MPISHIM_COMM_WORLD);
}

TEST(Shim, ReferenceConverters) {
  for (const Fixed& f : kFixed) {
    if (f.kind != COMM) continue;
    int32_t lib = 0;
    EXPECT_EQ(mpishim_comm_to_lib_ref(&lib, &f.id), MPISHIM_SUCCESS);
    EXPECT_EQ(lib, f.lib);
    EXPECT_EQ(mpishim_comm_from_lib_ref(&f.lib), f.id);
  }
  int32_t v = 0;
  EXPECT_EQ(mpishim_copy_int(-17, &v), MPISHIM_SUCCESS);
  EXPECT_EQ(v, -17);
}

TEST(Shim, ResultCodes) {
  const struct {
    int32_t lib, code;
  } rows[] = {
      {0, MPISHIM_SUCCESS},       {13, MPISHIM_ERR_UNKNOWN},  {15, MPISHIM_ERR_OTHER},
      {34, MPISHIM_ERR_NO_MEM},   {1, MPISHIM_ERR_GENERIC},   {12, MPISHIM_ERR_GENERIC},
      {14, MPISHIM_ERR_GENERIC},  {16, MPISHIM_ERR_GENERIC},  {33, MPISHIM_ERR_GENERIC},
      {35, MPISHIM_ERR_GENERIC},  {-1, MPISHIM_ERR_GENERIC},  {0x7FFFFFFF, MPISHIM_ERR_GENERIC},
  };
  for (const auto& r : rows) EXPECT_EQ(mpishim_result_from_lib(r.lib), r.code) << r.lib;
}

TEST(Shim, SourceWildcardAndComparison) {
  const struct {
    int32_t in, lib;
  } sources[] = {
      {MPISHIM_ANY_SOURCE, MPI_ANY_SOURCE}, {0, 0}, {7, 7}, {-2, -2}, {100000002, 100000002},
  };
  for (const auto& s : sources) EXPECT_EQ(mpishim_source_to_lib(s.in), s.lib) << s.in;

  const struct {
    int32_t lib, result;
  } compares[] = {
      {MPI_IDENT, MPISHIM_UNEQUAL},
      {MPI_CONGRUENT, MPISHIM_UNEQUAL},
      {MPI_SIMILAR, MPISHIM_SIMILAR},
      {MPI_UNEQUAL, MPISHIM_UNEQUAL},
  };
  for (const auto& c : compares) EXPECT_EQ(mpishim_compare_from_lib(c.lib), c.result) << c.lib;
}

// The whole library record lands in the first bytes of lib_status; the bytes
// behind it stay as they were.
TEST(Shim, StatusCopy) {
  const MPI_Status rows[] = {
      {8, 0, 3, 1001, 0},
      {-1, static_cast<int>(0x80000001u), 0, 0, MPI_ERR_OTHER},
      {0, 0, MPI_ANY_SOURCE, 6001, 0},
  };
  for (const MPI_Status& lib : rows) {
    mpishim_status_t s;
    std::memset(&s, 0xAB, sizeof s);
    mpishim_status_from_lib(&s, &lib);
    EXPECT_EQ(s.source, lib.MPI_SOURCE);
    EXPECT_EQ(s.tag, lib.MPI_TAG);
    EXPECT_EQ(s.error, lib.MPI_ERROR);
    EXPECT_EQ(std::memcmp(s.lib_status, &lib, sizeof lib), 0);
    for (size_t i = sizeof lib; i < sizeof s.lib_status; ++i) EXPECT_EQ(s.lib_status[i], 0xAB);
  }
}

// Array operations that must not reach the library: an empty Testall, and a
// negative count where a temporary would be needed.
TEST(Shim, ArrayOperationsWithoutLibrary) {
  mpishim_handle_t reqs[2] = {MPISHIM_REQUEST_NULL, 5};
  mpishim_status_t sts[2];
  std::memset(sts, 0x5A, sizeof sts);
  int32_t flag = 0;
  EXPECT_EQ(mpishim_Testall(0, reqs, &flag, sts), MPISHIM_SUCCESS);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(mpishim_Testall(0, nullptr, nullptr, nullptr), MPISHIM_SUCCESS);

  flag = 0;
  int32_t index = -7;
  mpishim_handle_t type = 42;
  const int32_t lens[1] = {1};
  const int64_t displs[1] = {0};
  const mpishim_handle_t types[1] = {MPISHIM_INT};
  const struct {
    const char* what;
    int32_t rc;
  } rows[] = {
      {"Testall", mpishim_Testall(-1, reqs, &flag, sts)},
      {"Waitany", mpishim_Waitany(-1, reqs, &index, sts)},
      {"Type_create_struct", mpishim_Type_create_struct(-3, lens, displs, types, &type)},
  };
  for (const auto& r : rows) EXPECT_EQ(r.rc, MPISHIM_ERR_NO_MEM) << r.what;
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(index, -7);
  EXPECT_EQ(type, 42);
  EXPECT_EQ(reqs[0], MPISHIM_REQUEST_NULL);
  EXPECT_EQ(reqs[1], 5);
  for (size_t i = 0; i < sizeof sts; ++i)
    EXPECT_EQ(reinterpret_cast<unsigned char*>(sts)[i], 0x5A);
}
