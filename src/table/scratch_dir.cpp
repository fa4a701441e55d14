// Private working directories (see scratch_dir.h).
#include "table/scratch_dir.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "datafile/dirs.h"
#include "table/table.h"
#include "util/format.h"

namespace qv::table {

namespace fs = std::filesystem;

fs::path temp_dir() {
  const char* env = std::getenv("TMPDIR");
  const fs::path dir = env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/tmp");
  return absolute_dir(dir);
}

unsigned __int128 wall_clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

Result<fs::path, TableDirError> make_exclusive_dir(const std::function<fs::path()>& draw) {
  constexpr int kMaxAttempts = 1000;
  for (int attempt = 1;; ++attempt) {
    fs::path path = draw();
    // mkdir fails with EEXIST on any existing entry, a dangling symbolic
    // link included, so nothing already there is ever taken over.
    auto made = datafile::make_private_dir(path);
    if (made) return path;
    const int code = made.error().value();
    if (code != EEXIST || attempt >= kMaxAttempts) {
      return TableDirError{.kind = TableDirError::Kind::NoFreshDir, .detail = os_error_text(code)};
    }
  }
}

}  // namespace qv::table
