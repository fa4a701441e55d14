// The flush span of a directory's gate never waits for its own caller:
// each case runs in a child process under an alarm, so a wait that never
// ends fails the case instead of hanging the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "flushgate/flushgate.h"
#include "temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(GateSpans, AThreadReadingAcrossFlushesMayFlushItself) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  EXPECT_EXIT(
      {
        ::alarm(5);
        auto gate = flushgate::gate(dir);
        flushgate::Gate::Span reading = gate->between_flushes();
        { flushgate::Gate::Span flush = *gate->flushing(); }
        std::_Exit(gate->flushes_ended() == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GateSpans, AnotherThreadsReaderStillHoldsAFlushBack) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  EXPECT_EXIT(
      {
        ::alarm(5);
        auto gate = flushgate::gate(dir);
        std::atomic<int> stage{0};
        std::thread reader([&] {
          flushgate::Gate::Span reading = gate->between_flushes();
          stage = 1;
          while (stage.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          stage = 3;  // still reading: the flush has not begun
        });
        while (stage.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        flushgate::Gate::Span own = gate->between_flushes();
        stage = 2;
        int seen = 0;
        {
          flushgate::Gate::Span flush = *gate->flushing();
          seen = stage.load();
        }
        reader.join();
        std::_Exit(seen == 3 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
