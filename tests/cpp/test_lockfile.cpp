// table.lock: lock modes, attaching, record locks against a second process,
// the request list and the synchronisation record.
//
// The other process is a LockHolder (lock_holder.h): a fork that ends when
// the test closes its command pipe, or after at most 20 seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aipsio/writer.h"
#include "flushgate/flushgate.h"
#include "lock_holder.h"
#include "lockfile/layout.h"
#include "lockfile/lock_file.h"
#include "temp_dir.h"
#include "util/bytes.h"
#include "util/format.h"

namespace {

namespace fs = std::filesystem;
using qv::LockFile;
using qv::LockMode;
using qv::LockState;
using qv::TableSyncData;
using qv::lockfile::LockFileHandle;
using qv::testing::LockHolder;
using qv::testing::other_process_gets;
using qv::testing::TempDir;
using qv::testing::file_bytes;
namespace posix = qv::lockfile::posix;
using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so the waiting times measured below
// stay meaningful.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A null result has two meanings: the attach failed, which is also recorded as a test failure, or
// it succeeded without giving a lock file. Tests that expect an error call posix::attach
// themselves.
LockFileHandle attach(const fs::path& dir, bool create, std::uint8_t mode = LockMode::Auto) {
  auto handle = posix::attach(dir, 5, mode, create);
  EXPECT_TRUE(handle) << handle.error().message();
  return handle ? *handle : nullptr;
}

// Overwrites bytes in place; the file must exist and is not truncated. Closing the descriptor
// drops the POSIX record locks this process holds on the file, so call it only while no such lock
// is needed.
void put_bytes_at(const fs::path& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// The words of table.lock are big-endian, so the tests build and read them in that order whatever
// the machine uses.
std::vector<std::uint8_t> be32(std::uint32_t v) {
  std::vector<std::uint8_t> out(4);
  qv::store_be(out.data(), v);
  return out;
}

// There is no bounds check, so the caller must know that four bytes follow the offset.
std::uint32_t be32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return qv::load_be<std::uint32_t>(bytes.data() + at);
}

TEST(LockMode, ParsesExactLowerCaseNames) {
  const std::pair<const char*, LockMode::Code> names[] = {
      {"permanent", LockMode::Permanent}, {"permanentwait", LockMode::PermanentWait},
      {"auto", LockMode::Auto},           {"user", LockMode::User},
      {"autonoread", LockMode::AutoNoRead}, {"usernoread", LockMode::UserNoRead},
      {"nolock", LockMode::NoLock},       {"default", LockMode::Default},
  };
  for (const auto& [name, code] : names) {
    EXPECT_EQ(LockMode::parse(name), code) << name;
    EXPECT_EQ(LockMode::name(code), name);
  }
  // Case, a trailing blank and a trailing zero byte all count. The last view is given its length
  // of 5, since a view made from the bare literal would end before the zero and equal "auto".
  const std::string_view rejected[] = {"NoLock", "Auto", "", "auto ", std::string_view("auto\0", 5)};
  for (std::string_view bad : rejected) {
    EXPECT_FALSE(LockMode::parse(bad)) << bad;
  }
  // A number that belongs to no mode gives an empty name and not an error.
  EXPECT_EQ(LockMode::name(8), "");
}

TEST(LockMode, UnknownOptionMessageListsTheModesButNolock) {
  // The option "nolock" is accepted, although the message for an unknown option does not offer it.
  ASSERT_TRUE(LockMode::parse_option("nolock"));
  auto rejected = LockMode::parse_option("NoLock");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(),
            "'NoLock' is an unknown lock option; valid are "
            "default,auto,autonoread,user,usernoread,permanent,permanentwait");
}

// The attach succeeds and yields a null handle, so callers must check the handle as well as the
// result. The directory does not exist either, which for the Auto mode would be an error even with
// create set.
TEST(Attach, NolockAttachesAndCreatesNothing) {
  TempDir tmp;
  fs::path dir = tmp.path() / "t";
  auto none = posix::attach(dir, 5, LockMode::NoLock, /*create=*/true);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Attach, MissingFileGivesDevNullUntilCreateAsksForAFile) {
  TempDir tmp;
  LockFileHandle dev_null = attach(tmp.path(), /*create=*/false);
  ASSERT_NE(dev_null, nullptr);
  {
    // The guard returned by lock() keeps the handle locked until the block ends. A second lock()
    // on the same thread would fail while it lives, so the block closes before the handle is used
    // again.
    auto file = dev_null->lock();
    ASSERT_TRUE(file);
    EXPECT_TRUE((*file)->no_lock_file());
    // The link in /proc shows what the descriptor really has open, independently of what
    // no_lock_file() reports.
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/self/fd/{}", (*file)->fd())), "/dev/null");
    EXPECT_EQ((*file)->main_locker().fd, -1);
    // With no file there is nobody to exclude: the lock is granted without a record lock, yet the
    // state still moves to Write as it would with a real file.
    auto granted = (*file)->acquire(/*write=*/true, 1);
    ASSERT_TRUE(granted);
    EXPECT_TRUE(*granted);
    EXPECT_EQ((*file)->state(), LockState::Write);
    auto info = (*file)->get_info();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->has_value());
    // The call reports success although there is no file to keep the record, so callers need no
    // special case.
    EXPECT_TRUE((*file)->put_info(TableSyncData{7, 1, 0, 0, {0}}));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "table.lock"));
  EXPECT_EQ(attach(tmp.path(), false), dev_null);  // still current: still no file

  LockFileHandle real = attach(tmp.path(), /*create=*/true);
  ASSERT_NE(real, nullptr);
  EXPECT_NE(real, dev_null);
  EXPECT_FALSE(real->unlocked().no_lock_file());
  EXPECT_FALSE(real->unlocked().write_locks_unavailable());
  // The 260 bytes are the request list: a count of 4 bytes and 32 entries of 8 bytes each, 4 + 32
  // * 8 = 260. The synchronisation record would start right behind them, so a new file has none.
  EXPECT_EQ(file_bytes(tmp.path() / "table.lock"), std::vector<std::uint8_t>(260, 0));
  EXPECT_FALSE(dev_null->unlocked().is_current());  // a file has appeared
}

TEST(Attach, ProbeHeldByAnotherProcessStillMeansWriteLocksWork) {
  TempDir tmp;
  attach(tmp.path(), /*create=*/true);  // makes table.lock; dropped again
  // Two pipes order the two processes: the child reports on ready that it holds the lock, then
  // waits on done until the parent has attached.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    // Ends the child after 20 seconds if the parent never gets as far as writing to done.
    alarm(20);
    int fd = open((tmp.path() / "table.lock").c_str(), O_RDWR);
    // Only the probe range is locked, and F_SETLK does not wait, so the child answers at once
    // whether it got it.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(qv::lockfile::kProbeLockStart);
    probe.l_len = static_cast<off_t>(qv::lockfile::kProbeLockLen);
    char byte = fd >= 0 && fcntl(fd, F_SETLK, &probe) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    (void)!read(done[0], &byte, 1);
    // Leaves without running exit handlers or the rest of the test program in the child.
    _exit(0);
  }
  char byte = 0;
  // This read blocks until the child has answered, so the attach below cannot run before the lock
  // is in place; any other letter than y means the set-up failed.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  LockFileHandle file = attach(tmp.path(), /*create=*/false);
  ASSERT_NE(file, nullptr);
  // A probe range that is taken shows that another process is using record locks, so it must not
  // be mistaken for a file system without them.
  EXPECT_FALSE(file->unlocked().write_locks_unavailable());
  (void)!write(done[1], &byte, 1);
  waitpid(child, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(Attach, CreateInitialisesOnlyShortFiles) {
  TempDir tmp;
  struct Case {
    std::size_t old_size;
    std::size_t new_size;
    bool zeroed;
  };
  // The limit is tested on both sides: 259 bytes are too short, 260 are left alone. A longer file
  // is not cut back either.
  for (Case c : {Case{10, 260, true}, Case{259, 260, true}, Case{260, 260, false}, Case{300, 300, false}}) {
    fs::path dir = tmp.path() / std::to_string(c.old_size);
    fs::create_directory(dir);
    // A non-zero filling makes it visible whether old bytes were cleared or kept.
    std::vector<std::uint8_t> old(c.old_size, 0xAB);
    std::ofstream(dir / "table.lock", std::ios::binary)
        .write(reinterpret_cast<const char*>(old.data()), static_cast<std::streamsize>(old.size()));
    ASSERT_NE(attach(dir, /*create=*/true), nullptr);
    std::vector<std::uint8_t> now = file_bytes(dir / "table.lock");
    ASSERT_EQ(now.size(), c.new_size) << c.old_size;
    std::vector<std::uint8_t> expected = old;
    // A short file is started over and not just lengthened: with 10 old bytes those are zeroed
    // too.
    if (c.zeroed) expected.assign(260, 0);
    EXPECT_EQ(now, expected) << c.old_size;
  }
}

// POSIX record locks belong to the process and not to a descriptor. Two lock files on one table
// would not exclude each other, and closing one would drop the locks of the other, so a relative
// path, a symbolic link and "t1/." must all lead to the same handle. The flush gate is shared in
// the same way.
TEST(Attach, EverySpellingGetsOneLockFileAndOneGate) {
  TempDir tmp;
  fs::path dir = tmp.path() / "t1";
  fs::path link = tmp.path() / "link";
  fs::create_directory(dir);
  LockFileHandle created = attach(dir, /*create=*/true);
  ASSERT_NE(created, nullptr);
  fs::create_directory_symlink(dir, link);
  EXPECT_EQ(attach(fs::relative(dir), false), created);
  EXPECT_EQ(attach(link, false), created);
  auto found = posix::lookup(dir / "." );
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, created);
  auto gate = qv::flushgate::gate(dir);
  EXPECT_EQ(qv::flushgate::gate(fs::relative(dir)), gate);
  EXPECT_EQ(qv::flushgate::gate(link), gate);
}

// Attaching never makes a table's directory, also when it makes the file:
// a table deleted or renamed under its writer does not come back as a
// directory holding only table.lock.
TEST(Attach, CreateMakesTheFileButNeverTheDirectory) {
  TempDir tmp;
  // The second path also lacks its parent, so neither one missing level nor two may be filled in.
  for (const fs::path& dir : {tmp.path() / "gone", tmp.path() / "gone" / "deeper"}) {
    auto attached = posix::attach(dir, 5, LockMode::Auto, /*create=*/true);
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().kind, qv::LockFileErrorKind::Io);
    EXPECT_EQ(attached.error().io, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(tmp.path() / "gone"));
  }
  // The same call succeeds where the directory exists, so the errors above come from the missing
  // directory alone.
  LockFileHandle made = attach(tmp.path(), /*create=*/true);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(fs::file_size(tmp.path() / "table.lock"), 260u);
}

// A table.lock this process may not write is opened read-only: read locks
// work, write locks are granted without a record lock, nothing is written.
// Run in a child that drops root privileges (root may write anything).
TEST(Attach, UnwritableFileIsOpenedReadOnly) {
  TempDir tmp;
  fs::path lock_path = tmp.path() / "table.lock";
  std::ofstream(lock_path, std::ios::binary) << std::string(260, '\0');
  // The child may run as another user and must still be able to enter the directory and read it,
  // but not create files in it.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(lock_path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    // The group is changed first, because after setuid the process no longer has the right to
    // change it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    auto handle = posix::attach(tmp.path(), 5, LockMode::Auto, false);
    // A failed expectation in the child would not reach the parent's test result, so each step has
    // its own exit code, 10 to 16, which tells the parent how far the child came.
    if (!handle || *handle == nullptr) _exit(11);
    auto file = (*handle)->lock();
    if (!file) _exit(12);
    if (!(*file)->write_locks_unavailable() || (*file)->no_lock_file()) _exit(13);
    auto read = (*file)->acquire(false, 1);
    if (!read || !*read || (*file)->state() != LockState::Read) _exit(14);
    auto write = (*file)->acquire(true, 1);
    // The granted write lock shows only in the state; no other process is kept out by it.
    if (!write || !*write || (*file)->state() != LockState::Write) _exit(15);
    if (!(*file)->put_info(TableSyncData{9, 1, 0, 0, {0}})) _exit(16);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by the alarm has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's put_info reported success, and only the unchanged bytes show that nothing was
  // stored.
  EXPECT_EQ(file_bytes(lock_path), std::vector<std::uint8_t>(260, 0));
}

TEST(Attach, ReplacedFileIsNoLongerCurrent) {
  TempDir tmp;
  LockFileHandle first = attach(tmp.path(), /*create=*/true);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->unlocked().is_current());
  // The rename leaves the handle's own file open and intact; only the path no longer leads to it,
  // and that is what is_current() must notice.
  fs::rename(tmp.path() / "table.lock", tmp.path() / "old.lock");
  EXPECT_FALSE(first->unlocked().is_current());
  auto found = posix::lookup(tmp.path());
  ASSERT_TRUE(found);
  // The lookup succeeds with a null handle: an out-of-date lock file is not handed out, and its
  // absence is not an error.
  EXPECT_EQ(*found, nullptr);
  // The new file has the same size and bytes as the old one, which lives on as old.lock, so
  // contents cannot tell the two apart; only the identity of the file can.
  std::ofstream(tmp.path() / "table.lock", std::ios::binary) << std::string(260, '\0');
  LockFileHandle second = attach(tmp.path(), false);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
}

TEST(Acquire, OneAttemptAgainstAnotherWriterFailsAtOnceWithoutListing) {
  TempDir tmp;
  LockFileHandle handle = attach(tmp.path(), /*create=*/true);
  LockHolder other(tmp.path() / "table.lock", LockHolder::Release::WhenTold);
  ASSERT_TRUE(other.locked());
  auto file = handle->lock();
  ASSERT_TRUE(file);
  // The other process holds a write lock, so even a read lock is refused. A refusal is a
  // successful result holding false; an error is kept for calls that go wrong.
  for (bool write : {true, false}) {
    Clock::time_point start = Clock::now();
    auto got = (*file)->acquire(write, 1);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(*got);
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ((*file)->state(), LockState::None);
    EXPECT_EQ((*file)->request_count(), 0u);
  }
  // Removed list entries leave their bytes behind (see RemoveKeepsOnlyOtherLivingProcesses), so a
  // file that is still all zeros shows that this process was not listed even for a moment.
  EXPECT_EQ(file_bytes(tmp.path() / "table.lock"), std::vector<std::uint8_t>(260, 0));
}

TEST(Acquire, ThreeAttemptsTryFourTimesOverTwoSecondsAndLeaveNoEntry) {
  TempDir tmp;
  LockFileHandle handle = attach(tmp.path(), /*create=*/true);
  LockHolder other(tmp.path() / "table.lock", LockHolder::Release::WhenTold);
  ASSERT_TRUE(other.locked());
  auto file = handle->lock();
  ASSERT_TRUE(file);
  Clock::time_point start = Clock::now();
  auto got = (*file)->acquire(/*write=*/true, 3);
  double waited = seconds_since(start);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  // The wait grows by about a second for each attempt after the first: none for 1, about one for 2
  // (see FullListGetsNoEntryAndTheWaitGoesOn) and about two for 3. The lower bound leaves a tenth
  // of a second for timer inaccuracy, the upper one leaves room for a busy machine.
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 3.0);
  EXPECT_EQ((*file)->state(), LockState::None);
  EXPECT_EQ((*file)->request_count(), 0u);
}

TEST(Acquire, WaitingWithoutLimitIsListedAndGetsTheLockOnRelease) {
  TempDir tmp;
  LockFileHandle handle = attach(tmp.path(), /*create=*/true);
  LockHolder other(tmp.path() / "table.lock", LockHolder::Release::WhenListed);
  ASSERT_TRUE(other.locked());
  auto file = handle->lock();
  ASSERT_TRUE(file);
  Clock::time_point start = Clock::now();
  // Zero attempts means no limit. The holder lets go only after it has seen a list entry, so
  // without the entry this call would go on waiting until the holder's own time runs out.
  auto got = (*file)->acquire(/*write=*/true, 0);
  double waited = seconds_since(start);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);
  EXPECT_GE(waited, 0.25);  // the other process held it that long after seeing us
  EXPECT_LT(waited, 5.0);
  // The holder reports which process it found in the list, which proves that the entry carried
  // this process's id while it waited.
  EXPECT_EQ(other.listed_pid(), getpid());
  EXPECT_EQ((*file)->state(), LockState::Write);
  EXPECT_EQ((*file)->request_count(), 0u);
  // The question has to come from another process, because record locks of one process never
  // conflict with each other.
  EXPECT_FALSE(other_process_gets(tmp.path() / "table.lock", F_RDLCK));
}

TEST(Acquire, ReadLockIsSharedUpgradesAndReleases) {
  TempDir tmp;
  LockFileHandle handle = attach(tmp.path(), /*create=*/true);
  fs::path lock_path = tmp.path() / "table.lock";
  auto file = handle->lock();
  ASSERT_TRUE(file);
  ASSERT_TRUE(*(*file)->take(/*write=*/false, 1));
  EXPECT_EQ((*file)->state(), LockState::Read);
  EXPECT_TRUE(other_process_gets(lock_path, F_RDLCK));
  // A shared lock lets other readers in but keeps a writer out, so both kinds are asked for.
  EXPECT_FALSE(other_process_gets(lock_path, F_WRLCK));
  ASSERT_TRUE((*file)->let_go(false));
  EXPECT_EQ((*file)->state(), LockState::None);
  EXPECT_TRUE(other_process_gets(lock_path, F_WRLCK));

  ASSERT_TRUE(*(*file)->take(false, 1));
  // The upgrade is made without letting go first. The reader taken just before stays counted, and
  // the let_go(false) that follows gives back that one.
  ASSERT_TRUE(*(*file)->take(true, 1));  // upgrade
  EXPECT_EQ((*file)->state(), LockState::Write);
  EXPECT_FALSE(other_process_gets(lock_path, F_RDLCK));
  ASSERT_TRUE((*file)->let_go(false));  // does not drop a write lock
  EXPECT_EQ((*file)->state(), LockState::Write);
  EXPECT_FALSE(other_process_gets(lock_path, F_RDLCK));
  ASSERT_TRUE((*file)->let_go(true));
  EXPECT_EQ((*file)->state(), LockState::None);
  EXPECT_TRUE(other_process_gets(lock_path, F_WRLCK));
}

// Holders of the lock in one process are counted: one holder's letting go
// never releases what another still holds, and a write lock whose last
// writer lets go turns back into the read lock the readers still hold.
TEST(Acquire, HoldersAreCounted) {
  TempDir tmp;
  LockFileHandle handle = attach(tmp.path(), /*create=*/true);
  fs::path lock_path = tmp.path() / "table.lock";
  auto file = handle->lock();
  ASSERT_TRUE(file);
  struct Step {
    bool take;   // take (true) or let go (false)
    bool write;  // of which kind
    LockState after;
    bool other_reads;   // another process can take a read lock now
    bool other_writes;  // ... a write lock
  };
  // As counts of readers and writers the steps run (1,0), (2,0), (2,1), (2,2), (2,1), (1,1),
  // (1,0), (1,0), (0,0). The lock is a write lock while the second number is above zero, a read
  // lock while only the first is, and gone when both are zero. The second last step lets go of a
  // writer that is not there, and the count must not fall below zero.
  const Step steps[] = {
      {true, false, LockState::Read, true, false},    // reader 1
      {true, false, LockState::Read, true, false},    // reader 2
      {true, true, LockState::Write, false, false},   // writer 1 (upgrade)
      {true, true, LockState::Write, false, false},   // writer 2 (counted only)
      {false, true, LockState::Write, false, false},  // writer 1 goes: writer 2 keeps it
      {false, false, LockState::Write, false, false}, // reader 1 goes
      {false, true, LockState::Read, true, false},    // last writer: back to read
      {false, true, LockState::Read, true, false},    // nothing held of that kind: no change
      {false, false, LockState::None, true, true},    // last reader
  };
  for (std::size_t step_idx = 0; step_idx < std::size(steps); ++step_idx) {
    const Step& step = steps[step_idx];
    if (step.take) {
      auto got = (*file)->take(step.write, 1);
      ASSERT_TRUE(got && *got) << step_idx;
    } else {
      ASSERT_TRUE((*file)->let_go(step.write)) << step_idx;
    }
    EXPECT_EQ((*file)->state(), step.after) << step_idx;
    // Asking from another process after each step shows that the lock in the file, and not only
    // the state kept in memory, follows the counts.
    EXPECT_EQ(other_process_gets(lock_path, F_RDLCK), step.other_reads) << step_idx;
    EXPECT_EQ(other_process_gets(lock_path, F_WRLCK), step.other_writes) << step_idx;
  }
}

TEST(RequestList, RemoveKeepsOnlyOtherLivingProcesses) {
  TempDir tmp;
  LockFileHandle handle = attach(tmp.path(), /*create=*/true);
  // The child exits at once and is then waited for, so its id belongs to no process; until then it
  // would still exist as a zombie.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  // The parent is a process that is certainly alive and is not this one.
  const auto living = static_cast<std::uint32_t>(getppid());
  std::vector<std::uint8_t> list;
  auto add = [&list](std::uint32_t v) { auto b = be32(v); list.insert(list.end(), b.begin(), b.end()); };
  // The list starts with its count, followed by entries of two words, of which the first is the
  // process id. Zero and negative numbers cannot name a single process and so count as dead.
  add(5);
  for (std::uint32_t word : {static_cast<std::uint32_t>(getpid()), 0u,  // this process
                             static_cast<std::uint32_t>(gone), 0u,       // exited
                             0u, 0u,                                     // pid 0
                             living, 7u,  // kept; its second word is carried along
                             static_cast<std::uint32_t>(-5), 0u}) {      // negative as i32
    add(word);
  }
  put_bytes_at(tmp.path() / "table.lock", 0, list);
  auto file = handle->lock();
  ASSERT_TRUE(file);
  // Counting does not sort out the dead entries; it returns the number in the file, and only the
  // removal cleans up.
  EXPECT_EQ((*file)->request_count(), 5u);
  (*file)->remove_req_id();
  std::vector<std::uint8_t> now = file_bytes(tmp.path() / "table.lock");
  // The one living entry moves from the fourth place to the first, at offset 4, and takes its
  // second word, 7, with it.
  EXPECT_EQ(be32_at(now, 0), 1u);
  EXPECT_EQ(be32_at(now, 4), living);
  EXPECT_EQ(be32_at(now, 8), 7u);
  // Entries beyond the new count stay as they were.
  EXPECT_TRUE(std::equal(list.begin() + 12, list.end(), now.begin() + 12));
}

TEST(RequestList, FullListGetsNoEntryAndTheWaitGoesOn) {
  TempDir tmp;
  LockFileHandle handle = attach(tmp.path(), /*create=*/true);
  fs::path lock_path = tmp.path() / "table.lock";
  // All 32 places are filled with a living process, so a clean-up of dead entries cannot make
  // room.
  std::vector<std::uint8_t> list = be32(32);
  for (int entry_idx = 0; entry_idx < 32; ++entry_idx) {
    auto pid = be32(static_cast<std::uint32_t>(getppid()));
    list.insert(list.end(), pid.begin(), pid.end());
    list.insert(list.end(), 4, 0);
  }
  put_bytes_at(lock_path, 0, list);
  auto file = handle->lock();
  ASSERT_TRUE(file);
  // A record is stored so that bytes written past the list would damage something and show in the
  // comparison below.
  ASSERT_TRUE((*file)->put_info(TableSyncData{3, 1, 1, 1, {4}}));
  // The snapshot is taken before the other process starts, so it covers whatever the waiting might
  // write.
  std::vector<std::uint8_t> before = file_bytes(lock_path);

  LockHolder other(lock_path, LockHolder::Release::WhenTold);
  ASSERT_TRUE(other.locked());
  Clock::time_point start = Clock::now();
  auto got = (*file)->acquire(/*write=*/true, 2);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_GE(seconds_since(start), 0.9);  // it still waited
  // A 33rd entry would have landed on the sync record's length word at 260.
  EXPECT_EQ(file_bytes(lock_path), before);
}

// Builds a sync blob field by field, for records the writer never makes.
std::vector<std::uint8_t> sync_blob(std::string_view type, std::uint32_t version,
                                    std::string_view block_type, std::uint32_t block_version,
                                    std::uint32_t ncounters, std::uint32_t counters_written) {
  qv::aipsio::Writer w(false);
  // The magic word stands only in front of the outer object; the Block nested inside has none.
  w.put_u32(0xBEBEBEBE);
  w.put_object_start(type, version);
  w.put_u32(10);  // rows
  w.put_i32(2);   // columns
  w.put_u32(1);   // modify counter
  w.put_u32(2);   // table change counter
  w.put_object_start(block_type, block_version);
  // The count announced and the counters written are separate arguments, so a record can promise
  // more than it holds.
  w.put_u32(ncounters);
  for (std::uint32_t counter_idx = 0; counter_idx < counters_written; ++counter_idx) w.put_u32(9);
  // The objects are closed in reverse order, first the Block and then the record around it.
  w.put_object_end();
  w.put_object_end();
  return w.take();
}

TEST(SyncRecord, RowCountWidthFollowsTheValue) {
  TempDir tmp;
  LockFileHandle handle = attach(tmp.path(), /*create=*/true);
  fs::path lock_path = tmp.path() / "table.lock";
  auto file = handle->lock();
  ASSERT_TRUE(file);
  struct Case {
    std::uint64_t nrrow;
    std::uint32_t version;
    std::uint64_t blob_len;
  };
  // magic 4, length 4, "sync" 8, version 4, rows 4|8, ncolumn 4, modify 4,
  // table change 4, Block: length 4, "Block" 9, version 4, count 4, 2 x 4.
  for (Case c : {Case{4294967296u, 2, 69}, Case{4294967295u, 1, 65}}) {
    TableSyncData sync{c.nrrow, 3, 11, 12, {13, 14}};
    ASSERT_TRUE((*file)->put_info(sync));
    std::vector<std::uint8_t> bytes = file_bytes(lock_path);
    // The file may be longer than the record, since the second, shorter record leaves the last 4
    // bytes of the first one behind.
    ASSERT_GE(bytes.size(), 264 + c.blob_len);
    EXPECT_EQ(be32_at(bytes, 260), c.blob_len);
    EXPECT_EQ(be32_at(bytes, 264), 0xBEBEBEBEu);
    // The record starts at 264, behind its length word at 260. Magic, length and the name take 4 +
    // 4 + 8 = 16 bytes, which puts the version at 280 and the row count at 284.
    EXPECT_EQ(be32_at(bytes, 280), c.version);
    if (c.version == 2) {
      EXPECT_EQ(qv::load_be<std::uint64_t>(bytes.data() + 284), c.nrrow);
    } else {
      EXPECT_EQ(be32_at(bytes, 284), c.nrrow);
    }
    auto info = (*file)->get_info();
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ(**info, sync);
  }
  // Only the request list and the record: the file is patched, not rewritten.
  EXPECT_EQ(file_bytes(lock_path).size(), 264u + 69u);
}

TEST(SyncRecord, NegativeColumnCountHasNoCounters) {
  TableSyncData sync{5, -1, 2, 0, {}};
  std::vector<std::uint8_t> blob = sync.encode();
  // With a negative column count the record ends after the modify counter: 4 + 4 + 8 + 4 + 4 + 4 +
  // 4 = 32. The table change counter and the Block are not written and read back as zero and
  // empty, which is why sync holds just those values.
  EXPECT_EQ(blob.size(), 32u);  // magic, length, "sync", version, rows, ncolumn, modify
  auto back = TableSyncData::parse(blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sync);
}

TEST(SyncRecord, LengthWordOutsideItsRangeReadsAsNoRecord) {
  TempDir tmp;
  LockFileHandle handle = attach(tmp.path(), /*create=*/true);
  fs::path lock_path = tmp.path() / "table.lock";
  auto file = handle->lock();
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->put_info(TableSyncData{8, 1, 0, 0, {0}}));
  // The length may be at most 64 MiB, 67108864 bytes. Zero and one byte more are out of range; the
  // limit itself is allowed but reaches past the end of this file. All three read as "no record"
  // and not as an error.
  for (std::uint32_t len : {0u, 67108865u, 67108864u /* longer than the file */}) {
    put_bytes_at(lock_path, 260, be32(len));
    auto info = (*file)->get_info();
    ASSERT_TRUE(info) << len;
    EXPECT_FALSE(info->has_value()) << len;
  }
}

TEST(SyncRecord, MalformedRecordsGiveTheirMessages) {
  std::vector<std::uint8_t> no_magic = sync_blob("sync", 1, "Block", 1, 1, 1);
  no_magic[0] = 0;
  no_magic[1] = 0;
  no_magic[2] = 0;
  no_magic[3] = 0;
  const std::vector<std::uint8_t> good = sync_blob("sync", 1, "Block", 1, 2, 2);
  // Twenty bytes hold the magic, the length, the name and the version; the row count needs four
  // more and finds only two.
  const std::vector<std::uint8_t> cut_rows(good.begin(), good.begin() + 22);
  // The offset in a wrong-type message is the one behind the version and not that of the name: the
  // outer header ends at 4 + 4 + 8 + 4 = 20, and the Block header, starting at 36 with a name one
  // letter longer than usual, ends at 36 + 4 + 10 + 4 = 54. The row with 1000 counters shows that
  // the announced count is not believed: reading stops where the bytes end.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {sync_blob("sync", 3, "Block", 1, 1, 1), "unsupported table.lock sync version 3"},
      {sync_blob("sync", 1, "Block", 2, 1, 1), "unsupported table.lock Block version 2"},
      {no_magic,
       "table.lock sync record: bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x00000000"},
      {sync_blob("sunk", 1, "Block", 1, 1, 1),
       "table.lock sync record: unexpected object type at offset 20: expected \"sync\", found \"sunk\""},
      {sync_blob("sync", 1, "Blocks", 1, 1, 1),
       "table.lock sync Block: unexpected object type at offset 54: expected \"Block\", found \"Blocks\""},
      // Block count 1000 with two counters: cut at the third (offset 65 of 65).
      {sync_blob("sync", 1, "Block", 1, 1000, 2), "buffer too short: need 4 bytes at offset 65, have 65"},
      {cut_rows, "buffer too short: need 4 bytes at offset 20, have 22"},
  };
  for (const auto& [blob, message] : cases) {
    auto parsed = TableSyncData::parse(blob);
    ASSERT_FALSE(parsed) << message;
    EXPECT_EQ(parsed.error().message(), message);
  }
  auto fine = TableSyncData::parse(good);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->dm_counters, (std::vector<std::uint32_t>{9, 9}));
}

TEST(SyncRecord, MalformedRecordInTheFileIsAnError) {
  TempDir tmp;
  LockFileHandle handle = attach(tmp.path(), /*create=*/true);
  std::vector<std::uint8_t> blob = sync_blob("sync", 3, "Block", 1, 1, 1);
  // The same layout that put_info writes: the length at 260, then the record. The length is valid
  // here, so the bad contents must be reported and not taken for a missing record.
  std::vector<std::uint8_t> record = be32(static_cast<std::uint32_t>(blob.size()));
  record.insert(record.end(), blob.begin(), blob.end());
  put_bytes_at(tmp.path() / "table.lock", 260, record);
  auto file = handle->lock();
  ASSERT_TRUE(file);
  auto info = (*file)->get_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "unsupported table.lock sync version 3");
}

TEST(WithLockFile, UsesTheAttachedFileOrHoldsOffAttach) {
  TempDir tmp;
  // The file lies on disk, but no handle has been attached, and it is the attaching that decides
  // which callback runs.
  std::ofstream(tmp.path() / "table.lock", std::ios::binary) << std::string(260, '\0');
  // Atomic because the callback reads it while the other thread may be setting it.
  std::atomic<bool> attached_meanwhile{false};
  bool ran_unattached = false;
  LockFileHandle attached_handle;
  std::thread other;
  auto outcome = posix::with_lock_file(
      tmp.path(), [](LockFile&) { ADD_FAILURE() << "nothing is attached yet"; },
      [&] {
        ran_unattached = true;
        other = std::thread([&] {
          attached_handle = attach(tmp.path(), false);
          attached_meanwhile = true;
        });
        // Gives the other thread time to reach attach. On a slow machine the pause may be too
        // short to catch an attach that does not wait, but it cannot make a correct one fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(attached_meanwhile) << "attach ran during the unattached callback";
      });
  // The join has to come after with_lock_file has returned: the other thread's attach waits for
  // the callback to end, so joining inside it would never finish.
  other.join();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(ran_unattached);
  ASSERT_NE(attached_handle, nullptr);

  auto found = posix::lookup(tmp.path());
  ASSERT_TRUE(found);
  ASSERT_NE(*found, nullptr);
  // A value that neither an open descriptor nor the usual -1 can have, so a callback that did not
  // run is noticed.
  int seen_fd = -2;
  outcome = posix::with_lock_file(
      tmp.path(), [&](LockFile& lf) { seen_fd = lf.fd(); },
      [] { ADD_FAILURE() << "the lock file is attached"; });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(seen_fd, (*found)->unlocked().fd());
}

TEST(WithLockFile, ReenteringALockIsAnInternalError) {
  TempDir tmp;
  auto outcome = posix::with_lock_file(
      tmp.path(), [](LockFile&) {},
      [&] {
        // The callback runs while this thread holds the registry, and lookup needs the registry as
        // well. Waiting would block the thread on itself, so it gets an error instead.
        auto nested = posix::lookup(tmp.path());
        ASSERT_FALSE(nested);
        EXPECT_EQ(nested.error().message(),
                  "internal error: lock-file registry unusable: already held by this thread");
      });
  ASSERT_TRUE(outcome);
  LockFileHandle handle = attach(tmp.path(), /*create=*/true);
  auto first = handle->lock();
  ASSERT_TRUE(first);
  // The guard in first is still alive, so the same thread asks for a lock it already holds.
  auto second = handle->lock();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "internal error: lock file mutex unusable: already held by this thread");
}

// The record's counter moves by one per change, this process's (noted) or
// another's (not); only_own_changes answers, for every counter since, what
// a plain list of all changes says.  Starts near the counter's wrap.
TEST(OwnChanges, AnswerAsTheListOfEveryChangeSays) {
  TempDir tmp;
  LockFileHandle handle = attach(tmp.path(), /*create=*/true);
  auto locked = handle->lock();
  ASSERT_TRUE(locked);
  LockFile& file = **locked;
  // The same lock file serves all four seeds; the note without a previous counter, at the start of
  // each round, has to clear what the round before left behind.
  for (const std::uint32_t seed : {1U, 2U, 3U, 4U}) {
    std::mt19937 rng(seed);
    // Sixteen changes bring the counter to zero, so of the sixty steps the later ones run past the
    // wrap and mix counters from both sides of it.
    const std::uint32_t start = 0xFFFFFFF0U;
    std::uint32_t now = start;
    struct Change {
      bool own = false;
      bool rows_kept = false;
    };
    std::vector<Change> changes;  // changes[i] moved the counter from start + i
    file.note_own_change(std::nullopt, start, true);  // a first record: nothing before it is known
    for (int step = 0; step < 60; ++step) {
      const Change change{rng() % 4 != 0, rng() % 5 != 0};
      // A change by another process is not noted. It shows only as a gap, when the next note
      // starts at a counter later than the one the last note ended at.
      if (change.own) file.note_own_change(now, now + 1, change.rows_kept);
      now += 1;
      changes.push_back(change);
      for (std::size_t since = 0; since <= changes.size(); ++since) {
        // With no change since the given counter the answer is false. Otherwise each change from
        // there on must be own and must have kept the rows: if only the second of three did not
        // keep them, the answer is true for since 2 and false for 0 and 1.
        bool expected = since < changes.size();
        for (std::size_t i = since; i < changes.size(); ++i) expected = expected && changes[i].own && changes[i].rows_kept;
        EXPECT_EQ(file.only_own_changes(start + static_cast<std::uint32_t>(since), now), expected)
            << "seed " << seed << " step " << step << " since " << since;
      }
      // A counter the record does not hold now is never this process's last.
      EXPECT_FALSE(file.only_own_changes(now - 1, now + 1));
    }
    // A note that does not follow on by one starts anew from its own end.
    file.note_own_change(now, now + 2, true);
    // The counter moved by two in one note, so one of the two changes is unaccounted for and the
    // whole span cannot be claimed.
    EXPECT_FALSE(file.only_own_changes(now, now + 2));
    now += 2;
    file.note_own_change(now, now + 1, true);
    // From the end of that note on the history is complete again, so the next single step counts
    // as own.
    EXPECT_TRUE(file.only_own_changes(now, now + 1));
  }
}

}  // namespace
