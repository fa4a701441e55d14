// A permanent-mode open of a table whose store other handles of the process
// share: another writer of the process holding the directory's writer slot
// for a moment is waited for, while a record lock of another process still
// refuses the open at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "datafile/interrupt.h"
#include "lock_holder.h"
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
constexpr LockOptions kPermanentWait{5, 0, qv::LockMode::PermanentWait, 1};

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
  EXPECT_EQ(opened.error().message(), "Permanent lock on table " + dir.string() + " could not be acquired");
  EXPECT_LT(took, std::chrono::seconds(1));
}

// Why the permanent open of a shared store fails: only a lock another
// holder keeps is the permanent mode's refusal; a system error on table.lock
// or an interrupted wait is told as what it is, naming the table.
enum class Cause { Refused, Deadlock, Interrupted };

struct CauseCase {
  Cause cause;
  const char* name;
  const char* said;  // the message, "{}" standing for the table's directory
};

const CauseCase kCauses[] = {
    {Cause::Refused, "Refused", "Permanent lock on table {} could not be acquired"},
    {Cause::Deadlock, "Deadlock", "{}: Resource deadlock avoided"},
    {Cause::Interrupted, "Interrupted", "interrupted while waiting for the write lock on {}"},
};

std::atomic<bool> keep_signalling{true};
void on_signal(int) {}
bool always_stop() { return true; }

// The exit code of the checking child: 0 when the condition held.
#define CHECK_OR_EXIT(cond, code) \
  if (!(cond)) std::_Exit(code)

bool lock_byte0(int fd, short type, int cmd) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 1;
  return ::fcntl(fd, cmd, &request) == 0;
}

// Whether process `pid` waits for a record lock (a "->" line of /proc/locks).
bool waits_for_a_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  const std::string own = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(own) != std::string::npos) return true;
  }
  return false;
}

// The open whose lock meets a deadlock: another process holds table.lock
// and waits for a lock this process holds.
qv::Result<StoreRef, qv::WriteTableError> open_into_a_deadlock(const fs::path& dir, const fs::path& side) {
  const int mine = ::open(side.c_str(), O_RDWR | O_CREAT, 0644);
  CHECK_OR_EXIT(mine >= 0 && lock_byte0(mine, F_WRLCK, F_SETLK), 20);
  int ready[2];
  CHECK_OR_EXIT(::pipe(ready) == 0, 21);
  const pid_t holder = ::fork();
  CHECK_OR_EXIT(holder >= 0, 22);
  if (holder == 0) {
    ::alarm(20);
    const int lock_fd = ::open((dir / "table.lock").c_str(), O_RDWR);
    const int side_fd = ::open(side.c_str(), O_RDWR);
    const char got = lock_fd >= 0 && lock_byte0(lock_fd, F_WRLCK, F_SETLK) ? 'y' : 'n';
    (void)!::write(ready[1], &got, 1);
    (void)lock_byte0(side_fd, F_WRLCK, F_SETLKW);  // granted once the test lets go
    ::_exit(0);
  }
  char got = 0;
  CHECK_OR_EXIT(::read(ready[0], &got, 1) == 1 && got == 'y', 23);
  for (int look = 0; look < 1000 && !waits_for_a_lock(holder); ++look) ::usleep(10000);
  CHECK_OR_EXIT(waits_for_a_lock(holder), 24);
  auto opened = qv::table::open_writable(dir, kPermanentWait);
  ::close(mine);  // lets the holder go on and end
  ::waitpid(holder, nullptr, 0);
  return opened;
}

// Signals the waiting thread until the open returns, so that its blocking
// wait looks at the interrupt check.
qv::Result<StoreRef, qv::WriteTableError> open_and_interrupt(const fs::path& dir) {
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: the wait sees EINTR
  ::sigaction(SIGUSR1, &action, nullptr);
  qv::datafile::set_interrupt_check(&always_stop);
  const pthread_t waiter = ::pthread_self();
  std::thread signaller([waiter] {
    while (keep_signalling.load()) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto opened = qv::table::open_writable(dir, kPermanentWait);
  keep_signalling.store(false);
  signaller.join();
  return opened;
}

// The checking child: makes the shared store of `dir` (a store belongs to
// the process that made it), opens it permanently against the cause and
// exits 0 when the open failed saying `want` and left the store without
// the lock.
[[noreturn]] void open_against(const CauseCase& c, const fs::path& dir, const fs::path& scratch,
                               const std::string& want) {
  ::alarm(30);
  StoreRef store = shared_store(dir);
  CHECK_OR_EXIT(store != nullptr, 2);
  using Opened = qv::Result<StoreRef, qv::WriteTableError>;
  Opened opened = StoreRef();
  if (c.cause == Cause::Deadlock) {
    opened = open_into_a_deadlock(dir, scratch / "side");
  } else {
    qv::testing::LockHolder holder(dir / "table.lock", qv::testing::LockHolder::Release::WhenTold);
    CHECK_OR_EXIT(holder.locked(), 3);
    opened = c.cause == Cause::Refused ? qv::table::open_writable(dir, kPermanent) : open_and_interrupt(dir);
  }
  CHECK_OR_EXIT(!opened, 4);
  const std::string said = opened.error().message();
  std::fprintf(stderr, "said: %s\n", said.c_str());
  CHECK_OR_EXIT(said == want, 5);
  std::unique_lock<std::mutex> hold(store->mutex);
  CHECK_OR_EXIT(!store->data.writable.permanent_lock(), 6);
  std::_Exit(0);
}

class PermanentLockCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(PermanentLockCause, IsToldAsWhatItIs) {
  const CauseCase& c = GetParam();
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  std::string want = c.said;
  want.replace(want.find("{}"), 2, dir.string());
  // In a child: the interrupt check and the signal handler are process-wide,
  // and an open that never ends fails the case instead of hanging the run.
  EXPECT_EXIT(open_against(c, dir, tmp.path(), want), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Causes, PermanentLockCause, ::testing::ValuesIn(kCauses),
                         [](const ::testing::TestParamInfo<CauseCase>& info) { return std::string(info.param.name); });

}  // namespace
