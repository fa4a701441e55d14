// A permanent-mode open of a table whose store other handles of the process
// share: another writer of the process holding the directory's writer slot
// for a moment is waited for, while a record lock of another process still
// refuses the open at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "lockfile/writer_slot.h"
#include "table/store.h"
#include "table/table.h"
#include "table_columns.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::LockOptions;
using qv::table::StoreRef;
using qv::testing::TempDir;
using qv::testing_columns::scalar_column;
using Clock = std::chrono::steady_clock;

constexpr LockOptions kPermanent{5, 0, qv::LockMode::Permanent, 1};

// A flushed table of 3 rows whose clean store stays registered while the
// result lives (as a handle opened without options keeps it).
StoreRef shared_store(const fs::path& dir) {
  qv::TableDesc desc;
  desc.columns.push_back(scalar_column("A", qv::DataType::Int, qv::RecordValue(std::int32_t{0})));
  auto created = qv::table::create_writable(dir, desc, 3, LockOptions{});
  EXPECT_TRUE(created) << created.error().message();
  if (!created) return nullptr;
  StoreRef store = *created;
  std::unique_lock<std::mutex> hold(store->mutex);
  auto flushed = qv::table::flush_store_locked(store->data);
  EXPECT_TRUE(flushed) << flushed.error().message();
  return store;
}

TEST(PermanentBesideWriters, WaitsForAnotherWriterOfTheProcessToLetGoOfTheSlot) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  StoreRef store = shared_store(dir);
  ASSERT_NE(store, nullptr);
  // Another writer of the process (as a write statement does) holds the
  // slot, then lets it go.
  constexpr auto kHeld = std::chrono::milliseconds(300);
  std::promise<void> taken;
  std::thread other([&] {
    const qv::lockfile::SlotHold slot(qv::lockfile::WriterSlot::of(qv::table::absolute_dir(dir)),
                                      qv::lockfile::WriterSlot::new_owner());
    EXPECT_TRUE(slot.held());
    taken.set_value();
    std::this_thread::sleep_for(kHeld);
  });
  taken.get_future().wait();
  const Clock::time_point start = Clock::now();
  auto opened = qv::table::open_writable(dir, kPermanent);
  const auto waited = Clock::now() - start;
  other.join();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->get(), store.get());
  EXPECT_GE(waited, kHeld - std::chrono::milliseconds(50));
  std::unique_lock<std::mutex> hold(store->mutex);
  EXPECT_TRUE(store->data.writable.permanent_lock());
}

TEST(PermanentBesideWriters, AnotherProcessHoldingTheTableStillRefusesAtOnce) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  StoreRef store = shared_store(dir);
  ASSERT_NE(store, nullptr);
  const std::string lock_path = (dir / "table.lock").string();
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The table lock's byte, held exclusively until the parent says so; a
    // watchdog ends the child should the parent never answer.
    ::alarm(30);
    const int fd = ::open(lock_path.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    const char got = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &got, 1);
    char end = 0;
    (void)!::read(done[0], &end, 1);
    ::_exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  EXPECT_EQ(got, 'y');
  const Clock::time_point start = Clock::now();
  auto opened = qv::table::open_writable(dir, kPermanent);
  const auto took = Clock::now() - start;
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("could not be acquired"), std::string::npos) << opened.error().message();
  EXPECT_LT(took, std::chrono::seconds(1));
}

}  // namespace
