// Other processes holding record locks on byte 0 of a table.lock, for tests
// that need a second locker.  The children use raw system calls only and end
// on their own: an alarm ends each after 20 seconds whatever happens, and a
// lock goes with its process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "util/bytes.h"

namespace qv::testing {

/// Sets (F_RDLCK, F_WRLCK) or clears (F_UNLCK) the record lock on byte 0 of
/// `fd` without waiting; true when granted.
inline bool set_first_byte_lock(int fd, short type) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 1;
  return fcntl(fd, F_SETLK, &request) == 0;
}

/// One request for a `type` lock on byte 0 from a short-lived child process:
/// true when it was granted.
inline bool other_process_gets(const std::filesystem::path& lock_path, short type) {
  pid_t child = fork();
  if (child == 0) {
    alarm(20);
    int fd = open(lock_path.c_str(), O_RDWR);
    _exit(fd >= 0 && set_first_byte_lock(fd, type) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// A second process holding the write lock on byte 0 of a table.lock.
class LockHolder {
 public:
  enum class Release {
    WhenTold,    // keep the lock until finish() (or the end of the holder)
    WhenListed,  // release once a waiting process appears in the request list
    AfterHold,   // release after the hold time, then end
  };

  LockHolder(const std::filesystem::path& lock_path, Release release, useconds_t hold_us = 0) {
    int ready[2], command[2];
    if (pipe(ready) != 0 || pipe(command) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(command[1]);
      run_child(lock_path, release, hold_us, ready[1], command[0]);
    }
    close(ready[1]);
    close(command[0]);
    ready_fd_ = ready[0];
    command_fd_ = command[1];
    char ok = 0;
    locked_ = read_bounded(&ok, 1) && ok == 'L';
  }
  /// Holds the lock for `hold_us` microseconds, then ends on its own.
  LockHolder(const std::filesystem::path& lock_path, useconds_t hold_us)
      : LockHolder(lock_path, Release::AfterHold, hold_us) {}
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() {
    finish();
    if (ready_fd_ >= 0) close(ready_fd_);
  }

  /// True once the other process holds the lock.
  bool locked() const { return locked_; }

  /// WhenListed: the pid the other process saw in the request list (0: none
  /// within 5 seconds).
  std::int32_t listed_pid() {
    std::int32_t pid = 0;
    return read_bounded(&pid, sizeof pid) ? pid : 0;
  }

  /// Closes the command pipe and reaps the process (it drops the lock).
  void finish() {
    if (command_fd_ >= 0) close(command_fd_);
    command_fd_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  [[noreturn]] static void run_child(const std::filesystem::path& lock_path, Release release,
                                     useconds_t hold_us, int ready_fd, int command_fd) {
    alarm(20);
    int fd = open(lock_path.c_str(), O_RDWR);
    char ok = fd >= 0 && set_first_byte_lock(fd, F_WRLCK) ? 'L' : 'x';
    (void)!write(ready_fd, &ok, 1);
    if (release == Release::AfterHold) {
      usleep(hold_us);
      _exit(0);
    }
    if (release == Release::WhenListed) {
      std::int32_t pid = 0;
      for (int poll_idx = 0; poll_idx < 500 && pid == 0; ++poll_idx) {
        std::uint8_t head[8] = {};
        if (pread(fd, head, sizeof head, 0) == sizeof head && load_be<std::uint32_t>(head) >= 1) {
          pid = static_cast<std::int32_t>(load_be<std::uint32_t>(head + 4));
        } else {
          usleep(10000);
        }
      }
      usleep(300000);  // the waiter must still be waiting after this
      set_first_byte_lock(fd, F_UNLCK);
      (void)!write(ready_fd, &pid, sizeof pid);
    }
    char byte;
    (void)!read(command_fd, &byte, 1);  // returns when the test closes the pipe
    _exit(0);
  }

  // Reads from the child, waiting at most 10 seconds for it.
  bool read_bounded(void* out, std::size_t len) {
    pollfd waiting{ready_fd_, POLLIN, 0};
    if (poll(&waiting, 1, 10000) != 1) return false;
    return read(ready_fd_, out, len) == static_cast<ssize_t>(len);
  }

  pid_t pid_ = -1;
  int ready_fd_ = -1;
  int command_fd_ = -1;
  bool locked_ = false;
};

}  // namespace qv::testing
