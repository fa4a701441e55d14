// Another process holding the write lock (byte 0) of a table.lock for a
// while.  The child uses raw system calls only and ends on its own: after
// `hold_us` microseconds, and an alarm ends it after 20 seconds whatever
// happens.  Its lock goes with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace qv::testing {

class LockHolder {
 public:
  LockHolder(const std::filesystem::path& lock_path, useconds_t hold_us) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      alarm(20);
      int fd = open(lock_path.c_str(), O_RDWR);
      struct flock request {};
      request.l_type = F_WRLCK;
      request.l_whence = SEEK_SET;
      request.l_start = 0;
      request.l_len = 1;
      char ok = fd >= 0 && fcntl(fd, F_SETLK, &request) == 0 ? 'L' : 'x';
      (void)!write(ready[1], &ok, 1);
      usleep(hold_us);
      _exit(0);
    }
    close(ready[1]);
    pollfd waiting{ready[0], POLLIN, 0};
    char ok = 0;
    locked_ = poll(&waiting, 1, 10000) == 1 && read(ready[0], &ok, 1) == 1 && ok == 'L';
    close(ready[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  /// True once the other process holds the lock.
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

}  // namespace qv::testing
