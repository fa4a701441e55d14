// Buffer mapping, atomic replacement and the flush gates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <span>
#include <thread>
#include <tuple>
#include <vector>

#include "datafile/chunk_list.h"
#include "datafile/datafile.h"
#include "datafile/map_guard.h"
#include "datafile/op_recorder.h"
#include "flushgate/flushgate.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;

// The variable is both switch and argument: its value is the directory the probe writes into. Only
// the forked child of the fresh-process test sets it, so the parent run never enters probe mode.
constexpr const char* kProbeEnv = "QV_TEST_WRITE_ATOMIC_PROBE";

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// line of a test sees the whole contents. Existing contents are truncated.
void write_file(const fs::path& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// A file that cannot be opened also reads as "", so a test that expects empty contents has to
// check the name separately, as names_in does.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory order is unspecified, hence the sort. Names with a leading dot are listed too, so a
// leftover temporary such as .t.dat.quorvel-tmp-9-0 would show up here.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string text_of(const qv::Buffer& buffer) {
  return {reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(buffer.size())};
}

// Helper-process mode: when the test binary is started with kProbeEnv set to a
// directory, it replaces <dir>/t.dat twice before anything else runs and exits.
// This gives a process in which write_atomic has never been called before.
const int probe_ran = [] {
  // Initialisation of this constant runs before main, so the test framework never starts in the
  // probe process.
  const char* dir = std::getenv(kProbeEnv);
  if (dir == nullptr) return 0;
  // The second replacement runs only if the first succeeded; either failure gives exit status 1.
  bool ok = qv::datafile::write_atomic(fs::path(dir) / "t.dat", bytes_of("one")).has_value() &&
            qv::datafile::write_atomic(fs::path(dir) / "t.dat", bytes_of("two")).has_value();
  // _exit skips static destructors and exit handlers, which must not run while static
  // initialisation is still under way.
  _exit(ok ? 0 : 1);
}();

// The temporary sits in the target's own directory because a rename cannot cross file systems. Its
// name is a dot, the target's last name, the fixed tag, the process id and the sequence number, so
// process and sequence together keep names apart.
TEST(TempSibling, IsNamedFromTheTargetPidAndSequence) {
  struct Case {
    fs::path target;
    std::int64_t pid;
    std::uint64_t seq;
    fs::path expected;
  };
  // The last name falls back to "file" when the path ends in "/" or "..". The literal "a\xff" "b"
  // is split because the hex escape would otherwise take the b as another digit. E2 82 is the
  // start of a three-byte sequence and becomes one replacement character, not two.
  const Case cases[] = {
      {"/data/t1/table.dat", 4242, 7, "/data/t1/.table.dat.quorvel-tmp-4242-7"},
      {"table.dat", 4242, 0, "./.table.dat.quorvel-tmp-4242-0"},  // the working directory
      {"/", 1, 2, "/.file.quorvel-tmp-1-2"},                      // no normal last name
      {"/data/..", 1, 2, "/data/.file.quorvel-tmp-1-2"},
      {"/d/a\xff" "b", 5, 3, "/d/.a\xEF\xBF\xBD" "b.quorvel-tmp-5-3"},  // invalid UTF-8 -> U+FFFD
      {"/d/\xE2\x82", 5, 3, "/d/.\xEF\xBF\xBD.quorvel-tmp-5-3"},        // cut sequence: one U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::datafile::temp_sibling(c.target, c.pid, c.seq), c.expected) << c.target;
  }
}

// A fresh process replaces one file twice; inotify shows which temporary names
// it created and renamed: sequence 0, then 1, with its process id.
TEST(WriteAtomic, FreshProcessUsesSequenceZeroThenOne) {
  TempDir tmp;
  // Non-blocking, so that the later read returns at once with an error instead of hanging if
  // nothing was recorded. Close-on-exec keeps the watch out of the probe.
  int watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch_fd, 0);
  // The watch has to exist before the fork, or early events would be lost. IN_MOVED_FROM reports
  // the old name of a rename, which is the temporary; the new name would come as IN_MOVED_TO,
  // which is not requested.
  ASSERT_GE(inotify_add_watch(watch_fd, tmp.path().c_str(), IN_CREATE | IN_MOVED_FROM), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(kProbeEnv, tmp.path().c_str(), 1);
    // Running the same binary again replaces the process image, so counters start afresh and the
    // initialiser of probe_ran finds the variable set.
    execl("/proc/self/exe", "probe", static_cast<char*>(nullptr));
    // Reached only when exec fails; 127 stays distinct from the probe's own 0 and 1.
    _exit(127);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // With WNOHANG the call returns 0 while the child still runs, so a finished child ends the loop
  // and leaves its result in status.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // The second wait blocks until the killed child is reaped, so that no zombie remains.
      waitpid(child, &status, 0);
      FAIL() << "probe process did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> created, moved;
  // The records are read in place through inotify_event pointers, so the byte array needs that
  // type's alignment.
  alignas(inotify_event) char events[8192];
  // One read is enough: the probe has exited, so its events are queued, and four short records
  // (two creations, two renames) fit easily in the buffer.
  ssize_t got = read(watch_fd, events, sizeof events);
  close(watch_fd);
  ASSERT_GT(got, 0);
  for (char* p = events; p < events + got;) {
    auto* ev = reinterpret_cast<inotify_event*>(p);
    if (ev->len > 0) (ev->mask & IN_CREATE ? created : moved).push_back(ev->name);
    // Records vary in length: a fixed header is followed by len bytes of padded name. Stepping by
    // the header size alone would land inside the name.
    p += sizeof(inotify_event) + ev->len;
  }
  // exec keeps the process id, so the value fork returned is the one the probe puts into its
  // names.
  std::string prefix = ".t.dat.quorvel-tmp-" + std::to_string(child) + "-";
  std::vector<std::string> expected = {prefix + "0", prefix + "1"};
  EXPECT_EQ(created, expected);
  EXPECT_EQ(moved, expected);
  EXPECT_EQ(read_text(tmp.path() / "t.dat"), "two");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"t.dat"});
}

TEST(WriteAtomic, ReplacesTheTargetAndLeavesNoTemporary) {
  TempDir tmp;
  fs::path target = tmp.path() / "table.dat";
  write_file(target, "old contents");
  ASSERT_TRUE(qv::datafile::write_atomic(target, bytes_of("new")));
  EXPECT_EQ(read_text(target), "new");
  // Empty contents must leave an empty file, not remove it. Since read_text cannot tell the two
  // apart, the directory listing below proves that the file is there.
  ASSERT_TRUE(qv::datafile::write_atomic(target, {}));
  EXPECT_EQ(read_text(target), "");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"table.dat"});
}

// The temporary belongs beside the target, so in a missing directory it cannot even be created,
// and the system's error reaches the caller.
TEST(WriteAtomic, MissingDirectoryFailsAndLeavesNoTemporary) {
  TempDir tmp;
  auto result = qv::datafile::write_atomic(tmp.path() / "missing" / "table.dat", bytes_of("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(WriteAtomic, FailedRenameRemovesTheTemporary) {
  TempDir tmp;
  fs::path target = tmp.path() / "busy";
  // A regular file cannot be renamed over a directory, so the failure comes after the temporary
  // has been written. This exercises the cleanup path, which must leave the directory's contents
  // alone.
  fs::create_directory(target);
  write_file(target / "inside", "keep");
  auto result = qv::datafile::write_atomic(target, bytes_of("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::is_a_directory);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"busy"});
  EXPECT_EQ(read_text(target / "inside"), "keep");
}

TEST(Buffer, MappingKeepsShowingTheReplacedFile) {
  TempDir tmp;
  fs::path target = tmp.path() / "table.f0";
  write_file(target, "old bytes");
  auto mapped = qv::datafile::map_file(target);
  ASSERT_TRUE(mapped) << mapped.error().message();
  qv::Buffer copy = *mapped;
  mapped = qv::Buffer();  // the copy alone keeps the mapping alive
  // Replacement puts a new file under the name and leaves the old one unmodified. The mapping
  // keeps the old file alive although no name leads to it any more.
  ASSERT_TRUE(qv::datafile::write_atomic(target, bytes_of("new and longer bytes")));
  EXPECT_EQ(text_of(copy), "old bytes");
  copy.drop_pages();  // the old file's pages come back from the unlinked file
  EXPECT_EQ(text_of(copy), "old bytes");
  // The old mapping is still held by copy here, so the lookup must tell files apart by more than
  // their path; otherwise it would return the old bytes.
  auto fresh = qv::datafile::map_file(target);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(text_of(*fresh), "new and longer bytes");
}

// A file reached through another path to its directory (a flush reads its
// table through the directory's descriptor) shares the mapping a handle
// holds, and is watched in the one group of the directory.
TEST(Buffer, EveryPathToADirectoryFindsOneMappingOfItsFile) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  fs::create_directory(dir);
  // 12293 bytes: three full 4096-byte pages and five bytes of a fourth.
  write_file(dir / "table.f0", std::string(3 * 4096 + 5, 'x'));
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const fs::path via = fs::path("/proc/self/fd") / std::to_string(dir_fd);
  auto first = qv::datafile::map_file(dir / "table.f0");
  ASSERT_TRUE(first) << first.error().message();
  for (const fs::path& other : {via, tmp.path() / "t" / ".." / "t", dir.lexically_relative(fs::current_path())}) {
    auto again = qv::datafile::map_file(other / "table.f0");
    ASSERT_TRUE(again) << other << ": " << again.error().message();
    // Equal addresses prove sharing: first stays alive through the loop, so a second mapping would
    // have to lie elsewhere.
    EXPECT_EQ(again->data(), first->data()) << other;
    EXPECT_EQ(qv::datafile::mapping_group(other), qv::datafile::mapping_group(dir)) << other;
  }
  EXPECT_NE(qv::datafile::mapping_group(tmp.path()), qv::datafile::mapping_group(dir));
  ::close(dir_fd);
}

// The system refuses to map zero bytes, so an empty file takes a separate path with no mapping and
// nothing to keep alive. One byte is the smallest size that is mapped.
TEST(Buffer, EmptyFileIsOwnedAndOneByteIsMapped) {
  TempDir tmp;
  write_file(tmp.path() / "empty", "");
  write_file(tmp.path() / "one", "A");
  auto empty = qv::datafile::map_file(tmp.path() / "empty");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->is_mapped());
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_TRUE(empty->bytes().empty());
  EXPECT_EQ(empty->keep_alive(), nullptr);
  empty->drop_pages();  // nothing to drop
  auto one = qv::datafile::map_file(tmp.path() / "one");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->is_mapped());
  ASSERT_EQ(one->bytes().size(), 1u);
  EXPECT_EQ(one->bytes()[0], 'A');
}

TEST(Buffer, FromFileClosesTheDescriptor) {
  TempDir tmp;
  // The two contents cover both paths of from_file, the owned empty buffer and the mapping.
  for (const char* contents : {"", "abc"}) {
    write_file(tmp.path() / "f", contents);
    auto fd = qv::datafile::open_read(tmp.path() / "f");
    ASSERT_TRUE(fd);
    // The number is noted before the move, since fd gives up the descriptor. F_GETFD then fails
    // for a number that is no longer open.
    int raw = fd->get();
    ASSERT_TRUE(qv::Buffer::from_file(std::move(*fd)));
    EXPECT_EQ(fcntl(raw, F_GETFD), -1) << "descriptor still open for \"" << contents << "\"";
  }
}

TEST(FileIoError, MessageIsPathColonSystemText) {
  TempDir tmp;
  fs::path missing = tmp.path() / "table.f3";
  auto mapped = qv::datafile::map_file(missing);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().path, missing);
  EXPECT_EQ(mapped.error().message(), missing.string() + ": No such file or directory");
  // This error is built by hand, so its text is checked without a file too long to map.
  qv::FileIoError too_long(missing, qv::datafile::DataFileErrc::MapTooLong);
  EXPECT_EQ(too_long.message(), missing.string() + ": memory map length overflows isize");
}

TEST(FlushGate, OneGatePerDirectoryWhateverTheSpelling) {
  TempDir tmp;
  fs::path dir = tmp.path() / "t1";
  fs::create_directory(dir);
  fs::create_directory_symlink(dir, tmp.path() / "link");
  auto gate = qv::flushgate::gate(dir);
  // The first handle is held throughout, so each spelling has a live gate to find: a relative
  // path, a symbolic link, and a path that leaves t1 and enters it again.
  EXPECT_EQ(qv::flushgate::gate(fs::relative(dir)), gate);
  EXPECT_EQ(qv::flushgate::gate(tmp.path() / "link"), gate);
  EXPECT_EQ(qv::flushgate::gate(dir / "." / ".." / "t1"), gate);
  EXPECT_NE(qv::flushgate::gate(tmp.path()), gate);
}

TEST(FlushGate, SharedHoldersCoexistAndExclusiveWaits) {
  TempDir tmp;
  auto gate = qv::flushgate::gate(tmp.path());
  auto first = gate->read();
  auto second = gate->read();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Atomic because the writer thread sets it while this thread reads it.
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    auto exclusive = gate->write();
    writer_in = exclusive.has_value();
  });
  // Gives the writer time to reach the gate. A late start cannot fail the check, because the flag
  // would still be false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writer_in);  // readers still hold it
  // Both readers must let go before the join, or the writer would wait for ever and the join with
  // it.
  first->unlock();
  second->unlock();
  writer.join();
  EXPECT_TRUE(writer_in);
}

TEST(FlushGate, RetakingAnExclusiveGateIsAnInternalError) {
  TempDir tmp;
  auto gate = qv::flushgate::gate(tmp.path());
  auto exclusive = gate->write();
  ASSERT_TRUE(exclusive);
  // The same thread still holds the gate exclusively, so waiting would mean waiting for itself.
  // The call must return the system's deadlock error instead, for shared and exclusive requests
  // alike.
  auto again = gate->read();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "internal error: flush gate unusable: Resource deadlock avoided");
  auto twice = gate->write();
  ASSERT_FALSE(twice);
}

}  // namespace

// Parts are written one after the other, also more of them than one system
// call takes and with empty ones between, and the recorder hears of each
// call's whole range once, with its bytes.
TEST(WriteParts, GathersManyPartsInOrderAndRecordsEachCallOnce) {
  struct Seen : qv::datafile::OpRecorder {
    std::vector<qv::datafile::FileOp> ops;
    void record(const qv::datafile::FileOp& op) override { ops.push_back(op); }
  } seen;
  TempDir tmp;
  const fs::path path = fs::path(tmp.path()) / "f";
  std::ofstream(path) << "0123456789";
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<std::uint8_t> want;
  // Sizes cycle through 0, 1 and 2, giving 3000 bytes in 3000 parts, well above the 1024 parts
  // Linux accepts in one vectored call. The values are i modulo 256, so a part out of order shows
  // up.
  for (int i = 0; i < 3000; ++i) {
    storage.emplace_back(static_cast<std::size_t>(i % 3), static_cast<std::uint8_t>(i));
    want.insert(want.end(), storage.back().begin(), storage.back().end());
  }
  // The spans only point into storage, which must stay unchanged until both writes are done.
  std::vector<std::span<const std::uint8_t>> parts(storage.begin(), storage.end());
  auto fd = qv::datafile::open_rw(path);
  ASSERT_TRUE(fd);
  using qv::datafile::Writeback;
  // Starting at offset 4 keeps "0123" and overwrites the rest, so the file ends at 4 + 3000 = 3004
  // bytes.
  ASSERT_TRUE(qv::datafile::write_parts(fd->get(), 4, parts, Writeback::Start, &seen));
  // The first three parts are empty, {1} and {2, 2}: three bytes at offset 0. The '3' at offset 3
  // lies between the two writes and must survive.
  ASSERT_TRUE(qv::datafile::write_parts(fd->get(), 0, std::span(parts).first(3), Writeback::Start, &seen));
  ASSERT_EQ(seen.ops.size(), 2u);
  EXPECT_EQ(seen.ops[0].kind, qv::datafile::FileOpKind::Write);
  EXPECT_EQ(seen.ops[0].offset, 4u);
  EXPECT_EQ(seen.ops[0].bytes, want);
  EXPECT_EQ(seen.ops[1].offset, 0u);
  EXPECT_EQ(seen.ops[1].bytes, (std::vector<std::uint8_t>{1, 2, 2}));
  auto got = qv::datafile::read_file(path);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4 + want.size());
  EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->begin() + 4),
            (std::vector<std::uint8_t>{1, 2, 2, '3'}));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got->begin() + 4));
}

namespace {

struct SeenMask {
  bool all_blocked = false;
};

void* note_mask(void* arg) {
  sigset_t mask;
  sigemptyset(&mask);
  // With a null set the call changes nothing and only reports the current mask of this thread.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  // sigismember returns -1 on error, so the result is compared with 1 instead of being taken as
  // true. The caller reads the flag only after joining the thread.
  static_cast<SeenMask*>(arg)->all_blocked =
      sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGALRM) == 1;
  return nullptr;
}

}  // namespace

// A helper thread of a call takes no signal, and the caller keeps its own mask.
TEST(HelperThread, TakesNoSignalAndLeavesTheCallersMask) {
  sigset_t before;
  sigemptyset(&before);
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  SeenMask seen;
  pthread_t thread;
  // A new thread inherits its creator's mask, so any mask changed around the creation has to be
  // restored, which the comparison of before and after checks.
  ASSERT_TRUE(qv::datafile::start_helper_thread(thread, 64 << 10, note_mask, &seen));
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_TRUE(seen.all_blocked);
  sigset_t after;
  sigemptyset(&after);
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  for (int sig : {SIGINT, SIGTERM, SIGALRM, SIGUSR1}) EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
}

namespace {

// The process's resident anonymous memory, in bytes.
std::uint64_t rss_anon() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label has eight characters; stoull skips the blanks after it and stops at the unit. A
    // line with 1234 kB gives 1234 * 1024 = 1263616.
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

}  // namespace

TEST(ChunkList, HoldsWhatAListWouldAndGivesBackItsFront) {
  using List = qv::datafile::ChunkList<std::uint64_t>;
  // The fixed seed makes each run repeat the same sequence of operations.
  std::mt19937_64 rng(7);
  List list;
  std::vector<std::uint64_t> model;
  // Pushes and growths that cross chunk ends at every offset.
  while (model.size() < 5 * List::kChunk + 123) {
    if (rng() % 8 == 0) {
      // The growth may be zero but never negative, so resize only extends here, and the model
      // expects the new elements to read as zero.
      const std::size_t to = model.size() + rng() % (List::kChunk / 3);
      list.resize(to);
      model.resize(to, 0);
    } else {
      const std::uint64_t v = rng();
      list.push_back(v);
      model.push_back(v);
    }
    // Writes at random indexes check that an element is still found in its chunk after later
    // growth.
    if (rng() % 5 == 0 && !model.empty()) {
      const std::size_t k = rng() % model.size();
      model[k] = rng();
      list[k] = model[k];
    }
  }
  ASSERT_EQ(list.size(), model.size());
  for (std::size_t k = 0; k < model.size(); ++k) ASSERT_EQ(list[k], model[k]) << k;

  // Every chunk touched, then all but the last two chunks given back: the
  // rest reads as before and the memory goes to the system.
  for (std::size_t k = 0; k < list.size(); ++k) list[k] = model[k] ^ 1;
  const std::uint64_t held = rss_anon();
  // For a size a little over five chunks this is (5 - 1) * kChunk: four chunks go, and the fifth
  // and the partial sixth stay.
  const std::size_t keep_from = (list.size() / List::kChunk - 1) * List::kChunk;
  // The limit lies in the middle of a chunk, which must stay whole; the loop below therefore reads
  // from the chunk's start.
  list.give_back_before(keep_from + List::kChunk / 2);
  const std::uint64_t after = rss_anon();
  // Elements take 8 bytes, and three quarters of the released size is enough, which leaves room
  // for other changes in the process. The min stops the unsigned difference from wrapping if
  // memory grew.
  EXPECT_GE(held - std::min(held, after), (keep_from / List::kChunk) * List::kChunk * 8 * 3 / 4);
  for (std::size_t k = keep_from; k < model.size(); ++k) ASSERT_EQ(list[k], model[k] ^ 1) << k;
  list.clear();
  EXPECT_TRUE(list.empty());
}
