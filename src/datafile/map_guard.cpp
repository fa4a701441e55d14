#include "datafile/map_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "datafile/fork_epoch.h"
#include "datafile/shrunk_files.h"

namespace qv::datafile {

namespace {

constexpr std::size_t kSlots = 4096;

// A slot is free while its start is 0 and being filled while it is 1.  The handler reads the slots without a
// lock: a slot being filled or cleared is at worst not matched.
std::atomic<std::uintptr_t> g_start[kSlots];
std::atomic<std::uintptr_t> g_end[kSlots];
std::atomic<std::uint64_t> g_group[kSlots];
std::atomic<bool> g_shrunk[kSlots];
std::atomic<std::uint64_t> g_faults{0};
std::atomic<std::uint64_t> g_shrunk_live{0};  // marked slots still watched
std::uintptr_t g_page = 4096;
struct sigaction g_previous {};
std::once_flag g_installed;
// The file of each slot's mapping where it was named (name_watched_mapping);
// only ever touched outside the handler, under the mutex.  The child of a
// fork starts with no names: a thread of the parent may have held the mutex
// or been changing a name when it forked.
struct Names {
  std::mutex mutex;
  std::array<std::string, kSlots> of_slot;
};
Names& names() { return per_process<Names>(); }

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    const std::uintptr_t start = g_start[slot].load(std::memory_order_acquire);
    if (start <= 1 || addr < start || addr >= g_end[slot].load(std::memory_order_acquire)) continue;
    void* page = reinterpret_cast<void*>(addr & ~(g_page - 1));
    if (::mmap(page, g_page, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
      g_faults.fetch_add(1, std::memory_order_relaxed);
      if (!g_shrunk[slot].exchange(true, std::memory_order_acq_rel)) {
        g_shrunk_live.fetch_add(1, std::memory_order_acq_rel);
      }
      return;  // the access is retried and reads zeros
    }
    break;
  }
  // Not a watched mapping: whoever handled SIGBUS before, or the default.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  ::signal(sig, SIG_DFL);  // the fault repeats on return and ends the process
}

void install() {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) g_page = static_cast<std::uintptr_t>(page);
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous);
}

}  // namespace

void watch_mapping(const void* addr, std::uint64_t len, std::uint64_t group) {
  std::call_once(g_installed, install);
  const auto start = reinterpret_cast<std::uintptr_t>(addr);
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    // Claimed with the marker 1 first, so that no other thread fills the
    // slot's end meanwhile.
    std::uintptr_t free = 0;
    if (!g_start[slot].compare_exchange_strong(free, 1, std::memory_order_acq_rel)) continue;
    g_end[slot].store(start + static_cast<std::uintptr_t>(len), std::memory_order_release);
    g_group[slot].store(group, std::memory_order_release);
    g_shrunk[slot].store(false, std::memory_order_release);
    g_start[slot].store(start, std::memory_order_release);
    return;
  }
}

void unwatch_mapping(const void* addr) {
  const auto start = reinterpret_cast<std::uintptr_t>(addr);
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (g_start[slot].load(std::memory_order_acquire) != start) continue;
    if (g_shrunk[slot].exchange(false, std::memory_order_acq_rel)) {
      g_shrunk_live.fetch_sub(1, std::memory_order_acq_rel);
    }
    // Called as a mapping goes (a destructor): the names are made at their
    // first use, which may be this one, and a process out of memory has no
    // room for them; names never made hold none to clear.
    try {
      Names& known = names();
      const std::lock_guard<std::mutex> hold(known.mutex);
      known.of_slot[slot].clear();
    } catch (const std::bad_alloc&) {
    }
    g_start[slot].store(0, std::memory_order_release);
    return;
  }
}

std::uint64_t shrunk_mapping_faults() { return g_faults.load(std::memory_order_relaxed); }

std::uint64_t mapping_group(const std::filesystem::path& dir) {
  // 0 stays the group of mappings made without a directory.  A directory
  // is known by its device and inode, so that every path that reaches it
  // (relative or absolute, through a flush's descriptor, after a move)
  // files its mappings in one group; by its name where it cannot be looked
  // at.
  struct stat st {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) == 0) {
    // Mixed before the low bit is set: with the inode as it is, two
    // directories whose inodes differ in that bit alone (a directory and
    // one made right after it) would share a group.
    const std::uint64_t dev = static_cast<std::uint64_t>(st.st_dev);
    const std::uint64_t ino = static_cast<std::uint64_t>(st.st_ino);
    std::uint64_t h = ino * 0xBF58476D1CE4E5B9ULL ^ dev * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 31;
    return h | 1;
  }
  std::filesystem::path normal = dir.lexically_normal();
  if (normal.has_parent_path() && normal.filename().empty()) normal = normal.parent_path();  // a trailing '/'
  return std::hash<std::string>{}(normal.string()) | 1;
}

bool any_shrunk_mapping() { return g_shrunk_live.load(std::memory_order_acquire) != 0; }

bool mapping_shrunk(const void* addr) {
  if (g_shrunk_live.load(std::memory_order_acquire) == 0) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(addr);
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (g_start[slot].load(std::memory_order_acquire) == start) return g_shrunk[slot].load(std::memory_order_acquire);
  }
  return false;
}

bool shrunk_mapping_in(const std::filesystem::path& dir) {
  if (g_shrunk_live.load(std::memory_order_acquire) == 0) return false;  // the usual case, at once
  const std::uint64_t group = mapping_group(dir);
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (g_start[slot].load(std::memory_order_acquire) > 1 && g_shrunk[slot].load(std::memory_order_acquire) &&
        g_group[slot].load(std::memory_order_acquire) == group) {
      return true;
    }
  }
  return false;
}

void name_watched_mapping(const void* addr, int fd) {
  // Taken while the file is open, since the pages a shrunk mapping gets in
  // place of the file's no longer tell which file it was.
  std::array<char, 4096> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t got = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (got <= 0) return;
  const auto start = reinterpret_cast<std::uintptr_t>(addr);
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (g_start[slot].load(std::memory_order_acquire) != start) continue;
    Names& known = names();
    const std::lock_guard<std::mutex> hold(known.mutex);
    known.of_slot[slot].assign(target.data(), static_cast<std::size_t>(got));
    return;
  }
}

std::string shrunk_file_in(const std::filesystem::path& dir) {
  if (g_shrunk_live.load(std::memory_order_acquire) == 0) return {};
  const std::uint64_t group = dir.empty() ? 0 : mapping_group(dir);
  Names& known = names();
  const std::lock_guard<std::mutex> hold(known.mutex);
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (g_start[slot].load(std::memory_order_acquire) <= 1 || !g_shrunk[slot].load(std::memory_order_acquire)) continue;
    if (group != 0 && g_group[slot].load(std::memory_order_acquire) != group) continue;
    if (!known.of_slot[slot].empty()) return known.of_slot[slot];
  }
  return {};
}

}  // namespace qv::datafile
