// Whether a failure was a refusal for want of memory travels with the error
// as its kind, through every layer that wraps it, whatever its words say.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <system_error>

#include "datafile/datafile.h"
#include "ism/error.h"
#include "ssm/error.h"
#include "storage/read_error.h"
#include "storage/table_dat_error.h"
#include "taql/error.h"
#include "table/writable.h"
#include "tsm/tsm_file.h"

namespace {

using qv::FileIoError;
using qv::taql::TaqlError;

// A path that holds the words a refusal is told in.
const char* const kWordyPath = "/data/not enough memory or address space/t/table.f0";

FileIoError file_error(int err) {
  return FileIoError(kWordyPath, std::error_code(err, std::generic_category()), 4096);
}

struct Case {
  const char* name;
  std::function<bool(int err)> refused;  // wraps a file error of errno `err`, asks the outermost
};

// Every way up from a data file: each wrapper asked for the kind.
const Case kCases[] = {
    {"file", [](int e) { return file_error(e).memory_refused(); }},
    {"ssm", [](int e) { return qv::SsmError(file_error(e)).memory_refused(); }},
    {"ism", [](int e) { return qv::ism::IsmError(file_error(e)).memory_refused(); }},
    {"tsm", [](int e) { return qv::TsmError(file_error(e)).memory_refused(); }},
    {"read", [](int e) { return qv::TableReadError(qv::SsmError(file_error(e))).memory_refused(); }},
    {"open", [](int e) { return qv::TableDatError(qv::storage::storage_error(qv::TsmError(file_error(e)))).memory_refused(); }},
    {"write", [](int e) { return qv::WriteTableError::storage(qv::ism::IsmError(file_error(e))).memory_refused(); }},
    {"write_file", [](int e) { return qv::WriteTableError::storage(file_error(e)).memory_refused(); }},
    {"write_lower",
     [](int e) {
       return qv::WriteTableError::lower(qv::TableDatError(qv::storage::storage_error(qv::SsmError(file_error(e)))))
           .memory_refused();
     }},
    {"taql_read", [](int e) { return TaqlError(qv::TableReadError(qv::SsmError(file_error(e)))).memory_refused(); }},
    {"taql_write",
     [](int e) { return TaqlError(qv::WriteTableError::storage(qv::SsmError(file_error(e)))).memory_refused(); }},
    {"taql_open",
     [](int e) {
       return TaqlError::failed("cannot open table /data/t",
                                qv::TableDatError(qv::storage::storage_error(qv::SsmError(file_error(e)))))
           .memory_refused();
     }},
};

class MemoryRefusalKind : public ::testing::TestWithParam<Case> {};

TEST_P(MemoryRefusalKind, FollowsTheErrorNotItsWords) {
  const Case& c = GetParam();
  EXPECT_TRUE(c.refused(ENOMEM));
  // The path says the words; the failure is another.
  for (int other : {ENOENT, EACCES, EIO, EISDIR}) EXPECT_FALSE(c.refused(other)) << other;
}

INSTANTIATE_TEST_SUITE_P(Wrapped, MemoryRefusalKind, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(MemoryRefusalKind, TextsAloneNeverSayIt) {
  // Words of a refusal in a text-only cause are not a refusal; a refusal
  // told in other words still is.
  const std::string words = "not enough memory or address space";
  EXPECT_FALSE(qv::WriteTableError::lower(qv::WriteCause(words)).memory_refused());
  EXPECT_FALSE(qv::WriteTableError::lower(qv::storage::StorageError{words, false}).memory_refused());
  EXPECT_TRUE(qv::WriteTableError::lower(qv::storage::StorageError{"mapping refused", true}).memory_refused());
  EXPECT_FALSE(TaqlError::eval(words).memory_refused());
  // The statement's and the flush's own refusals are ones, and so are they
  // where a statement passes on a flush's.
  EXPECT_TRUE(TaqlError::memory("SELECT on table /data/t", 8).memory_refused());
  const auto flush_refused = qv::WriteTableError::memory("flush of /data/t", "mapping refused");
  EXPECT_TRUE(flush_refused.memory_refused());
  EXPECT_TRUE(TaqlError(flush_refused).memory_refused());
  EXPECT_TRUE(TaqlError::failed("cannot flush /data/t", flush_refused).memory_refused());
}

}  // namespace
