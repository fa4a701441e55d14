// The flush writer: a step holds the directory's flush gate exclusively, and
// the overwrites the journal held back for the step are on disk before the
// gate goes, so that a reader of this process never sees a step half done;
// a read through the writer, a sync or a replacement sees them first.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "datafile/datafile.h"
#include "datafile/dirs.h"
#include "flushgate/flushgate.h"
#include "journal/flush_writer.h"
#include "journal/journal.h"
#include "journal/layout.h"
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
  auto fd = writer.open(path);
  ASSERT_TRUE(fd);
  {
    auto step = writer.step();
    ASSERT_TRUE(step);
    ASSERT_TRUE(writer.write_at(fd->fd(), path, 100, Bytes(10, 0x22)));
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
    auto fd = writer.open(path);
    ASSERT_TRUE(fd);
    auto step = writer.step();
    ASSERT_TRUE(step);
    ASSERT_TRUE(writer.write_at(fd->fd(), path, 0, Bytes(4096, 0x33)));
  }
  EXPECT_EQ(on_disk(path, 0, 4096), Bytes(4096, 0x33));
  writer.abandon();
  EXPECT_EQ(on_disk(path, 0, 4096), Bytes(4096, 0x11));
}

// A flush that only appended (no journal file opened) and made a file is
// rolled back all the same: each file at its old length, the new one gone;
// and an overwrite after the appends, which opens the journal, cuts them
// back too.
TEST(FlushWriter, AFailedFlushCutsBackWhatItAppendedAndRemovesWhatItMade) {
  for (const bool overwrite_after : {false, true}) {
    testing::TempDir tmp;
    const fs::path grown = tmp.path() / "table.f0i";
    const fs::path other = tmp.path() / "table.f0";
    const fs::path made = tmp.path() / "table.f1";
    ASSERT_TRUE(datafile::write_atomic(grown, Bytes(100, 0x11)));
    ASSERT_TRUE(datafile::write_atomic(other, Bytes(50, 0x44)));
    journal::FlushWriter writer(tmp.path(), /*journaled=*/true);
    {
      auto step = writer.step();
      ASSERT_TRUE(step);
      auto fd = writer.open(grown);
      ASSERT_TRUE(fd);
      ASSERT_TRUE(writer.write_at(fd->fd(), grown, 100, Bytes(5000, 0x22)));
      auto fresh = writer.create(made);
      ASSERT_TRUE(fresh);
      ASSERT_TRUE(writer.write_at(fresh->fd(), made, 0, Bytes(300, 0x55)));
      if (overwrite_after) {
        auto o = writer.open(other);
        ASSERT_TRUE(o);
        ASSERT_TRUE(writer.write_at(o->fd(), other, 10, Bytes(60, 0x66)));
      }
    }
    EXPECT_EQ(fs::file_size(grown), 5100u);
    EXPECT_EQ(writer.journal_active(), overwrite_after);
    writer.abandon();
    EXPECT_EQ(fs::file_size(grown), 100u) << overwrite_after;
    EXPECT_EQ(on_disk(grown, 0, 100), Bytes(100, 0x11));
    EXPECT_EQ(fs::file_size(other), 50u) << overwrite_after;
    EXPECT_EQ(on_disk(other, 0, 50), Bytes(50, 0x44));
    EXPECT_FALSE(fs::exists(made)) << overwrite_after;
  }
}

// Inside a step, whatever must see a held overwrite sees it: a read of its
// bytes through the writer, a sync, and the replacement of its file (whose
// old version the journal keeps whole).  A rollback undoes all of it.
TEST(FlushWriter, WhatMustSeeAHeldOverwriteSeesIt) {
  testing::TempDir tmp;
  const fs::path a = tmp.path() / "table.f0";
  const fs::path b = tmp.path() / "table.f1";
  ASSERT_TRUE(datafile::write_atomic(a, Bytes(4096, 0x11)));
  ASSERT_TRUE(datafile::write_atomic(b, Bytes(4096, 0x44)));
  journal::FlushWriter writer(tmp.path(), /*journaled=*/true);
  auto fa = writer.open(a);
  auto fb = writer.open(b);
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(writer.open(a)->fd(), fa->fd());  // one descriptor per file
  {
    auto step = writer.step();
    ASSERT_TRUE(step);
    ASSERT_TRUE(writer.write_at(fa->fd(), a, 8, Bytes(4, 0x22)));
    EXPECT_EQ(on_disk(a, 8, 4), Bytes(4, 0x11));
    // A read elsewhere in the file leaves it held; one of its bytes does not.
    auto other = writer.read_at(fa->fd(), a, 100, 4);
    ASSERT_TRUE(other);
    EXPECT_EQ(on_disk(a, 8, 4), Bytes(4, 0x11));
    auto read = writer.read_at(fa->fd(), a, 6, 8);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (Bytes{0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x11, 0x11}));
    ASSERT_TRUE(writer.write_at(fb->fd(), b, 0, Bytes(4, 0x55)));
    EXPECT_EQ(on_disk(b, 0, 4), Bytes(4, 0x44));
    ASSERT_TRUE(writer.sync(fb->fd()));
    EXPECT_EQ(on_disk(b, 0, 4), Bytes(4, 0x55));
    ASSERT_TRUE(writer.write_at(fa->fd(), a, 0, Bytes(2, 0x66)));
    ASSERT_TRUE(writer.replace_file(a, Bytes(10, 0x77)));
    EXPECT_EQ(testing::file_bytes(a), Bytes(10, 0x77));
  }
  writer.abandon();
  EXPECT_EQ(testing::file_bytes(a), Bytes(4096, 0x11));
  EXPECT_EQ(testing::file_bytes(b), Bytes(4096, 0x44));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A step that overwrites many files, each opened, written and let go, keeps
// only a bounded number of descriptors open (held writes done before a
// descriptor closes), and every overwrite reaches its file.
TEST(FlushWriter, ManyFilesInOneStepKeepFewDescriptorsAndLoseNoWrite) {
  testing::TempDir tmp;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(datafile::write_atomic(tmp.path() / ("table.f" + std::to_string(i)), Bytes(64, 0x11)));
  }
  const std::size_t before = open_descriptors();
  journal::FlushWriter writer(tmp.path(), /*journaled=*/true);
  std::size_t most = 0;
  {
    auto step = writer.step();
    ASSERT_TRUE(step);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path path = tmp.path() / ("table.f" + std::to_string(i));
      auto file = writer.open(path);
      ASSERT_TRUE(file) << file.error().message();
      ASSERT_TRUE(writer.write_at(file->fd(), path, 0, Bytes(8, static_cast<std::uint8_t>(i))));
      most = std::max(most, open_descriptors());
    }
  }
  EXPECT_LT(most, before + 100);
  ASSERT_TRUE(writer.commit());
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(on_disk(tmp.path() / ("table.f" + std::to_string(i)), 0, 8), Bytes(8, static_cast<std::uint8_t>(i))) << i;
  }
}

// A directory renamed away during a flush, and another table made at its
// path: a file of that other table, open by the same name, is never taken
// for one of the flush's own.  Its bytes go into no journal entry, so the
// rollback puts back only the flush's own file's bytes, where that file now
// is, and leaves the other table alone.
TEST(FlushWriter, AFileOfAnotherTableAtTheOldPathIsNeverJournaled) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  const fs::path moved = tmp.path() / "t.moved";
  ASSERT_TRUE(datafile::make_private_dir(dir));
  ASSERT_TRUE(datafile::write_atomic(dir / "table.f0", Bytes(64, 0x11)));
  journal::FlushWriter writer(dir, /*journaled=*/true);
  auto own = writer.open(dir / "table.f0");
  ASSERT_TRUE(own);
  {
    auto step = writer.step();
    ASSERT_TRUE(step);
    ASSERT_TRUE(writer.write_at(own->fd(), dir / "table.f0", 0, Bytes(8, 0x22)));
  }
  fs::rename(dir, moved);
  ASSERT_TRUE(datafile::make_private_dir(dir));
  ASSERT_TRUE(datafile::write_atomic(dir / "table.f0", Bytes(64, 0x99)));
  EXPECT_TRUE(writer.dir_moved());
  {
    auto other = datafile::open_file(dir / "table.f0", O_RDWR);
    ASSERT_TRUE(other);
    auto step = writer.step();
    ASSERT_TRUE(step);
    EXPECT_TRUE(writer.copy_ahead(other->get(), dir / "table.f0", 8, 56));
    ASSERT_TRUE(writer.write_at(own->fd(), dir / "table.f0", 8, Bytes(56, 0x33)));
  }
  EXPECT_FALSE(writer.commit());  // the path names another directory now
  writer.abandon();
  EXPECT_EQ(on_disk(moved / "table.f0", 0, 64), Bytes(64, 0x11));
  EXPECT_EQ(on_disk(dir / "table.f0", 0, 64), Bytes(64, 0x99));
  EXPECT_FALSE(fs::exists(dir / "table.journal"));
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


// A journal as a flush leaves it when killed before its commit, made from
// its bytes: a listing, then the old bytes of table.f0, each entry ended by
// its mark under the salt `salt` with the checksum `sum` makes of it
// (`bad` spoils the second mark, as a torn entry would).
void write_journal(const fs::path& dir, std::uint32_t salt, bool words, bool bad) {
  Bytes out(journal::kMagic.begin(), journal::kMagic.end());
  auto put = [&](std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  put(salt, 4);
  auto entry = [&](journal::EntryKind kind, const std::string& name, std::uint64_t position, const std::string& payload,
                   bool spoil) {
    const std::size_t from = out.size();
    out.push_back(static_cast<std::uint8_t>(kind));
    put(name.size(), 4);
    out.insert(out.end(), name.begin(), name.end());
    put(position, 8);
    put(payload.size(), 8);
    out.insert(out.end(), payload.begin(), payload.end());
    std::uint32_t sum = 0;
    if (words) {
      journal::EntryHash hash(true);
      // In two pieces, as a reader's buffer may cut it.
      const std::span<const std::uint8_t> whole(out.data() + from, out.size() - from);
      hash.add(whole.first(3));
      hash.add(whole.subspan(3));
      sum = hash.value();
    } else {
      sum = journal::checksum(std::span<const std::uint8_t>(out.data() + from, out.size() - from));
    }
    put(journal::kEntryEnd ^ salt ^ sum ^ (spoil ? 1U : 0U), 4);
  };
  entry(journal::EntryKind::Listing, "", 0, "table.dat\ntable.f0\n", false);
  entry(journal::EntryKind::OldBytes, "table.f0", 2, "OLD", bad);
  std::ofstream(dir / journal::kJournalName, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                                     static_cast<std::streamsize>(out.size()));
}

// A journal of this writer (eight bytes a step) and one an older writer
// left (FNV-1a) both roll back; a spoilt mark ends the replay there.
TEST(JournalChecksums, BothKindsRollBackAndATornEntryIsNotReplayed) {
  struct Case {
    std::uint32_t salt;
    bool words;
    bool bad;
    const char* after;
  };
  for (const Case c : {Case{0x1234 | journal::kChecksummed | journal::kWordChecksum, true, false, "abOLDfg"},
                       Case{0x1234 | journal::kChecksummed, false, false, "abOLDfg"},
                       Case{0x1234 | journal::kChecksummed | journal::kWordChecksum, true, true, "abNEWfg"},
                       Case{0x1234 | journal::kChecksummed, false, true, "abNEWfg"},
                       // An FNV sum under a salt that says words: not this flush's entry.
                       Case{0x1234 | journal::kChecksummed | journal::kWordChecksum, false, false, "abNEWfg"}}) {
    testing::TempDir tmp;
    const fs::path dir = tmp.path();
    std::ofstream(dir / "table.dat") << "dat";
    std::ofstream(dir / "table.f0") << "abNEWfg";
    write_journal(dir, c.salt, c.words, c.bad);
    auto rolled = journal::roll_back_journal(dir, -1);
    ASSERT_TRUE(rolled) << rolled.error().message();
    const Bytes got = on_disk(dir / "table.f0", 0, 7);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.after) << "salt " << c.salt << (c.bad ? ", spoilt" : "");
  }
}

}  // namespace
}  // namespace qv
