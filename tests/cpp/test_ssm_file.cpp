// Opening StandardStMan data files: header, index chain, index objects, the
// row lookup and the array file, against hand-built files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>

#include "ssm/file.h"
#include "ssm_fixture.h"
#include "temp_dir.h"

namespace qv::testing {
namespace {

// Bucket size of the hand-built files. An index bucket keeps 8 of these bytes for its head, so a
// part carries 56: the 142-byte index fills 56 + 56 + 30 over three buckets.
constexpr std::uint32_t kS = 64;

// A file of three data buckets (rows 0..69 by 32) and an index of 142 bytes
// spread over the three-bucket chain 3 -> 5 -> 4.
struct SmallFile {
  bool big_endian = false;
  HeaderFields header;
  Bytes index = index_object(false, 1, 32, 2, {31, 63, 69}, {0, 1, 2});
  std::vector<std::uint32_t> chain = {3, 5, 4};

  // The header and the index are settled here once. A test that later replaces index must renew
  // header.index_length itself, and one that changes chain must adjust the header's bucket fields,
  // unless the mismatch is what it tests.
  explicit SmallFile(bool be) : big_endian(be) {
    index = index_object(be, 1, 32, 2, {31, 63, 69}, {0, 1, 2});
    header.endian_byte = be ? 1 : 0;
    header.bucket_size = kS;
    header.bucket_count = 6;
    header.index_bucket_count = 3;
    header.first_index_bucket = 3;
    header.index_length = static_cast<std::uint32_t>(index.size());
    header.index_count = 1;
  }
  // The layout uses kS and six buckets whatever the header says, so a test can make the header
  // disagree with the real file. Called after the changes, since it builds the file anew from the
  // fields.
  Bytes bytes() const {
    Bytes file = data_file(header_object(header, big_endian), kS, 6);
    put_index_chain(file, kS, chain, index);
    return file;
  }
};

// The name written must match the seq given to open. A second call with the same directory and seq
// replaces the first file, so the earlier result should be gone by then.
Result<ssm::StandardStManFile, SsmError> open_bytes(const TempDir& dir, const Bytes& data,
                                                    bool big_endian, std::uint32_t seq = 0) {
  write_file(dir.path() / ("table.f" + std::to_string(seq)), data);
  return ssm::StandardStManFile::open(dir.path(), seq, big_endian);
}

// Success comes back as the word "opened", so one string comparison covers both a wrong message
// and an unexpected success.
std::string open_error(const Bytes& data, bool big_endian) {
  TempDir dir;
  auto file = open_bytes(dir, data, big_endian);
  return file ? std::string("opened") : file.error().message();
}

TEST(SsmIndexFind, CoversRowsUpToEachLastRow) {
  // Built by hand and never passed to note_regular, so the lists themselves are searched. The
  // members are last rows, bucket numbers, rows per bucket and column count; a bucket's first row
  // is the previous last row plus one.
  ssm::SsmIndex index{{31, 63}, {0, 1}, 32, 1};
  struct Case { std::uint64_t row; std::optional<ssm::BucketRows> want; };
  const Case cases[] = {
      {0, ssm::BucketRows{0, 31, 0}},
      {31, ssm::BucketRows{0, 31, 0}},
      {32, ssm::BucketRows{32, 63, 1}},
      {63, ssm::BucketRows{32, 63, 1}},
      {64, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(index.find(c.row), c.want) << "row " << c.row;
}

TEST(SsmIndexFind, EntryWithoutBucketNumberIsAbsent) {
  // Row 64 falls to the third entry (64..95), which has no number in the second list, so the
  // result must be empty rather than a read past that list.
  ssm::SsmIndex index{{31, 63, 95}, {0, 1}, 32, 1};
  EXPECT_EQ(index.find(63), (ssm::BucketRows{32, 63, 1}));
  EXPECT_EQ(index.find(64), std::nullopt);
  EXPECT_EQ(ssm::SsmIndex{}.find(0), std::nullopt);
}

// A regular index (full buckets numbered in order, the last one possibly
// short) is answered by arithmetic, and answers exactly as the search does.
TEST(SsmIndexFind, RegularIndexAnswersAsTheSearch) {
  struct Case {
    ssm::SsmIndex index;
    bool regular;
  };
  const std::vector<Case> cases = {
      {{{31, 63, 69}, {5, 6, 7}, 32, 1}, true},
      {{{31, 63, 95}, {0, 1, 2}, 32, 1}, true},
      {{{0}, {9}, 1, 1}, true},
      {{{31, 63, 69}, {5, 7, 6}, 32, 1}, false},    // buckets out of order
      {{{31, 62, 69}, {0, 1, 2}, 32, 1}, false},    // a short bucket before the last
      {{{31, 63, 100}, {0, 1, 2}, 32, 1}, false},   // a last entry past its bucket
      {{{31, 63}, {0, 1, 2}, 32, 1}, false},        // counts that disagree
      {{{31, 63}, {0, 1}, 0, 1}, false},            // no rows per bucket
      {{{}, {}, 32, 1}, false},
  };
  for (const Case& c : cases) {
    // Only the copy is marked. c.index keeps its flag unset and so gives the searched answer to
    // compare with. For {31, 63, 69} and {5, 6, 7}, row 40 gives 40 / 32 = 1, hence bucket 6 with
    // rows 32..63.
    ssm::SsmIndex arithmetic = c.index;
    arithmetic.note_regular();
    EXPECT_EQ(arithmetic.regular, c.regular);
    // Runs beyond the largest last row in the table, 100, so rows past the end are compared too.
    for (std::uint64_t row = 0; row < 110; ++row) {
      EXPECT_EQ(arithmetic.find(row), c.index.find(row)) << "row " << row;
    }
  }
}

// Indices parsed from a chain of small index buckets, a part at a time:
// words cut by the end of a part, heads spread over many parts, two
// indices in one stream.  A regular index is held as its pattern and
// answers as its lists would; any other is listed as written.
TEST(SsmIndexFind, IndicesReadAPartAtATimeAnswerAsTheirLists) {
  // A fixed seed keeps the draws repeatable. Adding or removing a draw shifts all later ones and
  // can move the form counts checked at the end.
  std::mt19937_64 rng(7);
  auto random_index = [&](int kind) {
    const std::uint32_t per = 1 + static_cast<std::uint32_t>(rng() % 40);
    // Some past the window of bytes a head is read from, so that runs of
    // words are read from the parts themselves.
    const std::size_t n = rng() % 4 == 0 ? 100 + rng() % 1500 : rng() % 60;
    const std::uint32_t b0 = static_cast<std::uint32_t>(rng() % 1000);
    ssm::SsmIndex index{{}, {}, per, 1 + static_cast<std::uint32_t>(rng() % 4)};
    for (std::size_t i = 0; i < n; ++i) {
      // The last row of a full bucket i: with 32 rows per bucket this gives 31, 63, 95.
      index.last_rows.push_back((i + 1) * per - 1);
      index.bucket_numbers.push_back(b0 + static_cast<std::uint32_t>(i));
    }
    // Takes off at most per - 1 rows, so the last bucket keeps at least one: 95 with 32 per bucket
    // can drop to 64 but not to 63.
    if (n > 0) index.last_rows.back() -= rng() % per;  // a last bucket not full
    // Two buckets are needed for one to come before the last, and rng() % (n - 1) would divide by
    // zero at n = 1. With one row per bucket, the shortened bucket would be empty.
    if (n > 1 && per > 1 && kind == 1) {
      // One bucket before the last holds a row fewer, the rest shifted.
      const std::size_t at = rng() % (n - 1);
      for (std::size_t i = at; i < n; ++i) index.last_rows[i] -= 1;
    }
    // Ordinary numbers stay below 2600, so the raised one cannot continue its neighbours. It
    // splits the list into three runs at most, which is still few enough to be held as a pattern.
    if (n > 0 && kind == 2) index.bucket_numbers[rng() % n] += 5000;  // a bucket out of order
    // One number fewer than rows breaks the pattern, and rows of the last bucket become absent.
    if (n > 0 && kind == 3) index.bucket_numbers.pop_back();          // counts that disagree
    // The last row was at least (n - 1) * per, so it now is at least n * per, one past what n full
    // buckets can hold.
    if (n > 0 && kind == 4) index.last_rows.back() += per;            // a last entry past its bucket
    if (kind == 5 || kind == 6) {
      // Runs of consecutive numbers, a few (a grown table's) or one a bucket.
      const std::size_t every = kind == 5 ? 1 + rng() % 200 : 1;
      // Each pass lifts the whole tail, so the gaps add up: 10..14 with every = 2 becomes 10, 11,
      // 15, 16, 20, which is three runs.
      for (std::size_t i = every; i < n; i += every) {
        for (std::size_t j = i; j < n; ++j) index.bucket_numbers[j] += 3;
      }
    }
    return index;
  };
  // Held as its pattern: full buckets in rows, numbered in few enough runs.
  auto held_as_pattern = [](const ssm::SsmIndex& x) {
    const std::size_t n = x.last_rows.size();
    const std::uint64_t per = x.rows_per_bucket;
    // The equal-count test also guards the indexing of bucket_numbers below.
    if (n == 0 || per == 0 || x.bucket_numbers.size() != n) return false;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (x.last_rows[i] != (i + 1) * per - 1) return false;
    }
    // The last bucket may be short but not empty or overfull: three buckets of 32 rows must end
    // between 64 and 95.
    if (x.last_rows[n - 1] < (n - 1) * per || x.last_rows[n - 1] > n * per - 1) return false;
    std::size_t runs = 1;
    // Compared in 64 bits, so that 0 after 0xFFFFFFFF counts as a new run instead of wrapping into
    // a consecutive number.
    for (std::size_t i = 1; i < n; ++i) runs += std::uint64_t{x.bucket_numbers[i]} != x.bucket_numbers[i - 1] + 1ull;
    // A fixed allowance plus one run per 16 buckets: 100 buckets may have 70 runs, 1600 may have
    // 164.
    return runs <= 64 + n / 16;
  };
  std::array<int, 3> forms{};  // listed, held as one run, held as several
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const bool be = round % 2 == 1;
    const std::uint32_t version = round % 3 == 0 ? 1 : 2;
    // These sizes leave parts of 5, 12, 56 and 93 bytes. Since 5 and 93 are not multiples of four,
    // words get cut at the end of a part, and with 5 even a short head spreads over many buckets.
    const std::uint32_t bucket_size = std::array<std::uint32_t, 4>{13, 20, 64, 101}[rng() % 4];
    std::vector<ssm::SsmIndex> want = {random_index(static_cast<int>(rng() % 7)),
                                       random_index(static_cast<int>(rng() % 7))};
    // Only version 2 stores rows as 64-bit words; version 1 could not hold these.
    if (version == 2 && round % 4 == 1) {
      // Rows past 2^32 in 64-bit words.
      want[0] = ssm::SsmIndex{{}, {}, 1u << 31, 1};
      for (std::uint64_t i = 0; i < 5; ++i) {
        // The shift is done on a 64-bit value. The rows are 2^31 - 1, 2^32 - 1, 3 * 2^31 - 1 and
        // so on, so from the third entry they no longer fit 32 bits.
        want[0].last_rows.push_back(((i + 1) << 31) - 1);
        want[0].bucket_numbers.push_back(static_cast<std::uint32_t>(i));
      }
    }
    Bytes stream;
    for (const ssm::SsmIndex& index : want) {
      const Bytes one = index_object(be, version, index.rows_per_bucket, index.column_count, index.last_rows,
                                     index.bucket_numbers);
      stream.insert(stream.end(), one.begin(), one.end());
    }
    const std::uint32_t part = bucket_size - 8;
    // Rounds up so the tail gets a bucket of its own: 142 bytes in parts of 56 give (142 + 55) /
    // 56 = 3.
    const auto buckets = static_cast<std::uint32_t>((stream.size() + part - 1) / part);
    std::vector<std::uint32_t> chain(buckets);
    std::iota(chain.begin(), chain.end(), 0u);
    // The chain visits each bucket once in random order, so a reader that took the buckets in file
    // order instead of following the links would get a scrambled stream.
    std::shuffle(chain.begin(), chain.end(), rng);
    HeaderFields h;
    h.endian_byte = be ? 1 : 0;
    h.bucket_size = bucket_size;
    h.bucket_count = buckets;
    h.index_bucket_count = buckets;
    h.first_index_bucket = static_cast<std::int32_t>(chain.front());
    h.index_length = static_cast<std::uint32_t>(stream.size());
    h.index_count = 2;
    Bytes file = data_file(header_object(h, be), bucket_size, buckets);
    put_index_chain(file, bucket_size, chain, stream);
    TempDir dir;
    auto opened = open_bytes(dir, file, be);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(opened->indices().size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      const ssm::SsmIndex& got = opened->indices()[k];
      // One side may hold a pattern and the other lists, so equality has to compare what they
      // mean, not how they are stored.
      EXPECT_EQ(got, want[k]);
      EXPECT_EQ(got.held_as_pattern(), held_as_pattern(want[k]));
      // Tallies the form in the order of the forms comment: 0 listed, 1 one run, 2 several runs.
      ++forms[!got.held_as_pattern() ? 0 : got.bucket_runs.size() == 1 ? 1 : 2];
      EXPECT_EQ(got.rows_covered(), want[k].rows_covered());
      // Two rows past the last one are in reach: with last row 69, end is 72 and the first three
      // probes are 71, 70 and 69. An empty index is probed at rows 0 to 2.
      const std::uint64_t end = want[k].last_rows.empty() ? 3 : want[k].last_rows.back() + 3;
      for (int probe = 0; probe < 200; ++probe) {
        const std::uint64_t row = probe < 3 ? end - 1 - static_cast<std::uint64_t>(probe) : rng() % end;
        ASSERT_EQ(got.find(row), want[k].find(row)) << "row " << row;
      }
      // Expanding changes the object, so it is done on a copy of the file's own index.
      ssm::SsmIndex expanded = got;
      expanded.expand();
      EXPECT_FALSE(expanded.held_as_pattern());
      EXPECT_EQ(expanded.last_rows, want[k].last_rows);
      EXPECT_EQ(expanded.bucket_numbers, want[k].bucket_numbers);
      ssm::SsmIndex listed = want[k];
      // Expanding must leave the same regular flag as note_regular would set on the original
      // lists, or the two would be answered by different paths.
      listed.note_regular();
      EXPECT_EQ(expanded.regular, listed.regular);
    }
  }
  // Guards the generator: of the 400 indices, each form must turn up often enough for the
  // comparisons above to mean something.
  EXPECT_GT(forms[0], 100);
  EXPECT_GT(forms[1], 50);
  EXPECT_GT(forms[2], 20);
}

class SsmOpen : public ::testing::TestWithParam<bool> {};

TEST_P(SsmOpen, ReadsHeaderAndIndexChainInEitherByteOrder) {
  const bool be = GetParam();
  SmallFile small(be);
  TempDir dir;
  // Sequence number 3 instead of the default also shows that open picks table.f3.
  auto file = open_bytes(dir, small.bytes(), be, 3);
  ASSERT_TRUE(file) << file.error().message();
  const SsmHeader& h = file->header();
  EXPECT_EQ(h.version, 3u);
  EXPECT_EQ(h.bucket_size, kS);
  EXPECT_EQ(h.bucket_count, 6u);
  EXPECT_EQ(h.first_free_bucket, -1);
  EXPECT_EQ(h.index_bucket_count, 3u);
  EXPECT_EQ(h.first_index_bucket, 3);
  EXPECT_EQ(h.index_length, 142u);
  EXPECT_EQ(h.index_count, 1u);
  EXPECT_EQ(h.big_endian, be);
  EXPECT_EQ(file->big_endian(), be);
  ASSERT_EQ(file->indices().size(), 1u);
  // The chain 3, 5, 4 is not ascending, so these lists come out right only if the links are
  // followed.
  EXPECT_EQ(file->indices()[0], (ssm::SsmIndex{{31, 63, 69}, {0, 1, 2}, 32, 2}));
  EXPECT_EQ(file->array_file(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, SsmOpen, ::testing::Bool());

TEST(SsmOpenLayout, NextIndexBucketWordIsBigEndianInLittleEndianFiles) {
  SmallFile small(false);
  const Bytes bytes = small.bytes();
  // Buckets start 512 bytes in, which puts bucket 3 at 704. Its bytes 4 to 7 link to bucket 5, the
  // next in the chain.
  const std::uint8_t* b3 = bytes.data() + 512 + 3 * kS;
  EXPECT_EQ((Bytes{b3[4], b3[5], b3[6], b3[7]}), (Bytes{0, 0, 0, 5}));
}

TEST(SsmOpenLayout, VersionTwoHeaderHasNoEndianByte) {
  SmallFile small(false);
  small.header.version = 2;
  TempDir dir;
  auto file = open_bytes(dir, small.bytes(), false);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->header().version, 2u);
  // This field comes late in the header, so the right value shows that the fields were not read
  // one byte off.
  EXPECT_EQ(file->header().index_length, 142u);
}

TEST(SsmOpenLayout, IndexVersionTwoKeepsRowsAsU64) {
  SmallFile small(false);
  small.index = index_object(false, 2, 32, 1, {31, 63, 5000000000ull}, {0, 1, 2});
  // Version 2 rows take more bytes than the index built by the constructor, so the length in the
  // header must follow.
  small.header.index_length = static_cast<std::uint32_t>(small.index.size());
  TempDir dir;
  auto file = open_bytes(dir, small.bytes(), false);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->indices()[0].last_rows, (std::vector<std::uint64_t>{31, 63, 5000000000ull}));
  // Row 100 lies past 63 and so belongs to the third entry, which starts at 64. That entry reaches
  // far beyond 32 rows, so the answer must come from the list and not from a division.
  EXPECT_EQ(file->indices()[0].find(100), (ssm::BucketRows{64, 5000000000ull, 2}));
}

TEST(SsmOpenLayout, IndexOffsetOneOrMoreMovesTheIndexData) {
  // Index data from byte 10 of a single index bucket (bytes 8, 9 unused).
  HeaderFields h;
  Bytes index = index_object(false, 1, 32, 1, {9}, {0});
  h.bucket_size = 256;
  h.bucket_count = 2;
  h.index_bucket_count = 1;
  h.first_index_bucket = 1;
  h.index_bucket_offset = 10;
  h.index_length = static_cast<std::uint32_t>(index.size());
  h.index_count = 1;
  Bytes file = data_file(header_object(h, false), 256, 2);
  // Bucket 1 starts at 512 + 256 = 768. The index is copied by hand because it starts at byte 10
  // here, not after the 8-byte head that put_index_chain leaves.
  std::copy(index.begin(), index.end(), file.begin() + 512 + 256 + 10);
  TempDir dir;
  auto opened = open_bytes(dir, file, false);
  ASSERT_TRUE(opened) << opened.error().message();
  // One full pattern entry: held as its pattern, listed on demand.
  auto parsed = opened->indices()[0];
  EXPECT_TRUE(parsed.held_as_pattern());
  parsed.expand();
  EXPECT_EQ(parsed.last_rows, (std::vector<std::uint64_t>{9}));
}

TEST(SsmOpenLayout, NoIndicesOpensEmpty) {
  HeaderFields h;
  // The same -1 is an error in MalformedFilesFailWithTheirMessages, where the header counts one
  // index to read; here there is none, so the link is not followed.
  h.first_index_bucket = -1;
  TempDir dir;
  auto file = open_bytes(dir, data_file(header_object(h, false), kS, 1), false);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE(file->indices().empty());
}

TEST(SsmOpenErrors, MalformedFilesFailWithTheirMessages) {
  struct Case {
    const char* what;
    // Applied to a finished SmallFile, so nothing derived from the changed field is recomputed.
    std::function<void(SmallFile&)> change;
    // The byte order told to open, kept apart from the header's endian byte so that the two can
    // disagree.
    bool table_big_endian;
    std::string message;
  };
  // In the early chain end, one bucket supplies 56 bytes while the read needs 44 + 16 = 60. The
  // huge length still opens because the chain itself bounds the data: three parts give 168 bytes
  // and the index needs only 142.
  const Case cases[] = {
      {"endian byte disagrees", [](SmallFile& f) { f.header.endian_byte = 1; }, false,
       "data file endian flag true does not match table flag false"},
      {"other manager's header", [](SmallFile& f) { f.header.type = "IncrementalStMan"; }, false,
       "unexpected object type \"IncrementalStMan\", expected \"StandardStMan\""},
      {"negative first index bucket", [](SmallFile& f) { f.header.first_index_bucket = -1; }, false,
       "index says bucket 0 but the file has no such bucket: it is cut short or damaged"},
      {"chain past the file", [](SmallFile& f) { f.chain = {3, 9, 4}; }, false,
       "index says bucket 9 but the file has no such bucket: it is cut short or damaged"},
      {"index offset past the bucket", [](SmallFile& f) { f.header.index_bucket_offset = 65; },
       false, "cell at offset 65 (len 0) falls outside bucket 3"},
      {"chain ends early", [](SmallFile& f) { f.chain = {3}; f.header.index_bucket_count = 1; },
       false, "buffer too short: need 16 bytes at offset 44, have 56"},
      {"wrong index type",
       [](SmallFile& f) { f.index = index_object(false, 1, 32, 2, {31}, {0}, "Blocks"); }, false,
       "unexpected object type \"Blocks\", expected \"Block\""},
      {"huge index length", [](SmallFile& f) { f.header.index_length = 0xFFFFFFF0u; }, false,
       "opened"},
  };
  for (const Case& c : cases) {
    SmallFile small(false);
    c.change(small);
    EXPECT_EQ(open_error(small.bytes(), c.table_big_endian), c.message) << c.what;
  }
}

TEST(SsmOpenErrors, CorruptCountsFailWithoutHugeReservations) {
  // A block claiming 2^32-1 rows in an index of a few bytes: a truncation at
  // the first missing value, not an allocation of 32 GiB.
  SmallFile small(false);
  Bytes& index = small.index;
  // The first Block's count sits after 24 + 12 + 40 + 4 + 9 + 4 bytes.
  store<std::uint32_t>(index.data() + 93, 0xFFFFFFFFu, true);
  EXPECT_EQ(open_error(small.bytes(), false), "buffer too short: need 4 bytes at offset 141, have 142");

  SmallFile many(false);
  // The one real index parses in full, and the second is missed at its first word, right at the
  // end of the 142 bytes.
  many.header.index_count = 0xFFFFFFFFu;
  EXPECT_EQ(open_error(many.bytes(), false), "buffer too short: need 4 bytes at offset 142, have 142");
}

TEST(SsmOpenErrors, ShortHeaderAndMissingFile) {
  Bytes cut = header_object(HeaderFields{}, false);
  // Cuts the file inside the header object, well before the first bucket.
  cut.resize(30);
  EXPECT_EQ(open_error(cut, false), "buffer too short: need 4 bytes at offset 30, have 30");

  TempDir dir;
  auto missing = ssm::StandardStManFile::open(dir.path(), 7, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SsmErrorKind::FileIo);
  EXPECT_EQ(missing.error().message(),
            (dir.path() / "table.f7").string() + ": No such file or directory");
}

TEST(SsmOpenErrors, TinyBucketSizeCannotHoldAnIndexHead) {
  SmallFile small(false);
  // The link word takes bytes 4 to 7, which a 6-byte bucket cannot hold. The message names bucket
  // 0 although the chain starts at 3, as u32_at reports that number for any range it is given.
  small.header.bucket_size = 6;
  EXPECT_EQ(open_error(small.bytes(), false), "cell at offset 4 (len 4) falls outside bucket 0");
}

TEST(SsmArrayFile, RegularFileIsMappedAndDirectoryIsAbsent) {
  SmallFile small(false);
  {
    TempDir dir;
    // Must exist before open, which looks for the array file beside table.f0. The zero bytes do
    // not stop it from opening.
    write_file(dir.path() / "table.f0i", Bytes(20, 0));
    auto file = open_bytes(dir, small.bytes(), false);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_NE(file->array_file(), nullptr);
    EXPECT_EQ(file->array_file()->size(), 20u);
  }
  {
    TempDir dir;
    // A directory of that name counts as no array file, and the open still succeeds.
    std::filesystem::create_directory(dir.path() / "table.f0i");
    auto file = open_bytes(dir, small.bytes(), false);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->array_file(), nullptr);
  }
}

TEST(SsmBuckets, BucketBytesAreViewsIntoTheFile) {
  SmallFile small(false);
  TempDir dir;
  auto file = open_bytes(dir, small.bytes(), false);
  ASSERT_TRUE(file);
  auto b5 = file->bucket_bytes(5);
  ASSERT_TRUE(b5);
  EXPECT_EQ(b5->bytes.size(), kS);
  // Equal addresses prove that nothing was copied, so the bytes may be used only as long as the
  // file object keeps its data.
  EXPECT_EQ(b5->bytes.data(), file->data().data() + 512 + 5 * kS);
  // The file has buckets 0 to 5, so 6 is the first number out of range.
  auto b6 = file->bucket_bytes(6);
  ASSERT_FALSE(b6);
  EXPECT_EQ(b6.error().message(), "index says bucket 6 but the file has no such bucket: it is cut short or damaged");
}

TEST(SsmBuckets, U32AtChecksTheRange) {
  const Bytes bytes = {1, 0, 0, 0, 2, 0, 0};
  EXPECT_EQ(*ssm::u32_at(bytes, 0, false), 1u);
  EXPECT_EQ(*ssm::u32_at(bytes, 0, true), 0x01000000u);
  // Four bytes from offset 4 would end at 8, one past the seven present.
  auto past = ssm::u32_at(bytes, 4, false);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "cell at offset 4 (len 4) falls outside bucket 0");
  // Offset plus four wraps round to 3 in 64 bits, so a check that merely added them would let this
  // read through.
  EXPECT_FALSE(ssm::u32_at(bytes, ~std::uint64_t{0}, false));
}

TEST(SsmErrorText, EveryKindHasItsMessage) {
  struct Case { SsmError error; const char* message; };
  // The texts are compared word for word, so a change of wording in SsmError has to be repeated
  // here.
  const Case cases[] = {
      {SsmError::index_missing(3, 1), "index 3 not found (file holds 1)"},
      {SsmError::row_not_covered(70), "row 70 not covered by any indexed bucket"},
      {SsmError::long_string_unsupported(0, 9),
       "string data stored in string buckets (bucket nr 0, len 9) is not supported yet"},
      {SsmError::array_truncated(3, 2),
       "array element region is truncated: 3 elements promised, 2 present"},
      {SsmError::array_column_unsupported("Table (T)"),
       "array columns are not supported yet (column Table (T))"},
      {SsmError::not_standard_stman("X", "IncrementalStMan"),
       "column X has no StandardStMan data (data-manager type IncrementalStMan)"},
      {SsmError::array_file_missing("A", "table.f0i"),
       "array column A needs the table.f0i array index file, which is missing"},
      {SsmError::empty_array_reference(4, "A"), "row 4 of A has no array (empty reference)"},
      {SsmError::array_reference_outside(-8, 16),
       "array reference -8 falls outside the array index file (len 16)"},
      {SsmError::array_type_unsupported(DataType::String),
       "array elements of type String are not supported in the array index file yet"},
      {SsmError::bad_string_reference(-1, 4, 20), "bad string reference: bucket -1, offset 4, length 20"},
      {SsmError::io_error(std::make_error_code(std::errc::permission_denied)), "Permission denied"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// Opens `bytes` and, when that succeeds, reads every cell the index claims:
// corrupt files must fail with an error, never read outside the maps.
void open_and_read_everything(const TempDir& dir, const Bytes& bytes) {
  auto file = open_bytes(dir, bytes, false);
  if (!file) {
    EXPECT_FALSE(file.error().message().empty());
    return;
  }
  for (std::uint64_t index_nr = 0; index_nr < file->indices().size(); ++index_nr) {
    // Rows 70 to 79 lie past the last covered row of the undamaged file, so the lookup that finds
    // nothing is run as well.
    for (std::uint64_t row = 0; row < 80; ++row) {
      // Width 0 tries an empty cell, and 300 is wider than a whole 64-byte bucket.
      for (std::uint64_t width : {0u, 4u, 12u, 300u}) {
        // The results are dropped on purpose: damaged input may give a value or an error, and what
        // matters is that the read stays inside the file.
        static_cast<void>(file->cell_bytes(index_nr, 60, row, width));
      }
    }
  }
  // Buckets 6 and 7 do not exist in the small file, and 100 bytes are more than one of its buckets
  // holds.
  for (std::int32_t bucket = 0; bucket < 8; ++bucket) {
    static_cast<void>(file->read_long_string(bucket, 0, 100));
  }
}

TEST(SsmOpenErrors, EveryTruncationAndByteCorruptionFailsCleanly) {
  SmallFile small(false);
  const Bytes good = small.bytes();
  TempDir dir;
  // Each length is tried near the header and in the index buckets; between them, from 100 to 700,
  // one in thirteen is enough to keep the run short.
  for (std::size_t cut = 0; cut < good.size(); cut += (cut < 100 || cut > 700) ? 1 : 13) {
    open_and_read_everything(dir, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
  }
  std::vector<std::size_t> positions;
  for (std::size_t at = 0; at < 74; ++at) positions.push_back(at);
  // Bucket 3 is the first index bucket, so this covers the whole chain. The data buckets before it
  // are left out, as their bytes do not steer the parsing.
  for (std::size_t at = 512 + 3 * kS; at < good.size(); ++at) positions.push_back(at);
  for (std::size_t at : positions) {
    // In the top byte of a signed word, 0xFF gives a negative number and 0x7F a huge positive one,
    // which reach different range checks.
    for (std::uint8_t v : {std::uint8_t{0xFF}, std::uint8_t{0x7F}}) {
      // A fresh copy each time, so that exactly one byte is damaged per file.
      Bytes bad = good;
      bad[at] = v;
      open_and_read_everything(dir, bad);
    }
  }
}

}  // namespace
}  // namespace qv::testing
