// The flush writer: a step holds the directory's flush gate exclusively, and
// the overwrites the journal held back for the step are on disk before the
// gate goes, so that a reader of this process never sees a step half done.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "datafile/datafile.h"
#include "flushgate/flushgate.h"
#include "journal/flush_writer.h"
#include "temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// `n` bytes at `offset` of `path` as the file holds them, read through a
// descriptor of its own (no write is settled for it).
Bytes on_disk(const fs::path& path, std::uint64_t offset, std::size_t n) {
  Bytes out(n);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, out.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
  ::close(fd);
  return out;
}

TEST(FlushWriter, AStepsHeldOverwritesReachTheFileBeforeItsGateGoes) {
  testing::TempDir tmp;
  const fs::path path = tmp.path() / "table.f0";
  ASSERT_TRUE(datafile::write_atomic(path, Bytes(4096, 0x11)));
  journal::FlushWriter writer(tmp.path(), /*journaled=*/true);
  auto fd = datafile::open_rw(path);
  ASSERT_TRUE(fd);
  {
    auto step = writer.step();
    ASSERT_TRUE(step);
    ASSERT_TRUE(datafile::write_at(fd->get(), path, 100, Bytes(10, 0x22)));
    // Held until one sync of the journal covers it.
    EXPECT_EQ(on_disk(path, 100, 10), Bytes(10, 0x11));
    EXPECT_TRUE(writer.journal_active());
  }
  EXPECT_EQ(on_disk(path, 100, 10), Bytes(10, 0x22));
  ASSERT_TRUE(writer.commit());
  EXPECT_EQ(on_disk(path, 100, 10), Bytes(10, 0x22));
}

TEST(FlushWriter, AFailedFlushIsRolledBackByAbandon) {
  testing::TempDir tmp;
  const fs::path path = tmp.path() / "table.f0";
  ASSERT_TRUE(datafile::write_atomic(path, Bytes(4096, 0x11)));
  journal::FlushWriter writer(tmp.path(), /*journaled=*/true);
  {
    auto fd = datafile::open_rw(path);
    ASSERT_TRUE(fd);
    auto step = writer.step();
    ASSERT_TRUE(step);
    ASSERT_TRUE(datafile::write_at(fd->get(), path, 0, Bytes(4096, 0x33)));
  }
  EXPECT_EQ(on_disk(path, 0, 4096), Bytes(4096, 0x33));
  writer.abandon();
  EXPECT_EQ(on_disk(path, 0, 4096), Bytes(4096, 0x11));
}

TEST(FlushWriter, AStepWaitsForReadersAndExcludesThemUntilItGoes) {
  testing::TempDir tmp;
  journal::FlushWriter writer(tmp.path(), /*journaled=*/false);
  auto gate = flushgate::gate(tmp.path());
  auto reading = gate->read();
  ASSERT_TRUE(reading);
  std::atomic<bool> stepped{false};
  std::atomic<bool> release{false};
  std::thread flusher([&] {
    auto step = writer.step();
    ASSERT_TRUE(step);
    stepped = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stepped);
  reading->unlock();
  while (!stepped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> read_again{false};
  std::thread reader([&] {
    auto again = gate->read();
    read_again = static_cast<bool>(again);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(read_again);
  release = true;
  flusher.join();
  reader.join();
  EXPECT_TRUE(read_again);
  // A writer without a journal commits nothing and fails at nothing.
  EXPECT_TRUE(writer.commit());
  EXPECT_FALSE(writer.journal_active());
}

}  // namespace
}  // namespace qv
