// The stores a call holds travel with it (table::StoresHeld): the writer
// slot's taker flushes a dirty store its own call holds instead of trying
// the store's mutex, and only the holder it is handed says so.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "table/store.h"
#include "table/table.h"
#include "table_columns.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::LockOptions;
using qv::table::StoreRef;
using qv::table::StoresHeld;
using qv::testing::TempDir;
using qv::testing_columns::scalar_column;
using Clock = std::chrono::steady_clock;

// A table of 3 rows of A whose store holds the writer slot for an unflushed
// change (A at row 1 = 7).
StoreRef dirty_store(const fs::path& dir, const LockOptions& options) {
  qv::TableDesc desc;
  desc.columns.push_back(scalar_column("A", qv::DataType::Int, qv::RecordValue(std::int32_t{0})));
  auto created = qv::table::create_writable(dir, desc, 3, options);
  EXPECT_TRUE(created) << created.error().message();
  if (!created) return nullptr;
  StoreRef store = *created;
  std::unique_lock<std::mutex> hold(store->mutex);
  auto prepared = qv::table::prepare_change(store->data);
  EXPECT_TRUE(prepared) << prepared.error().message();
  EXPECT_TRUE(store->data.writable.putcell(0, 1, qv::RecordValue(std::int32_t{7})));
  store->data.dirty = true;
  EXPECT_TRUE(store->data.writable.holds_slot());
  return store;
}

std::int32_t stored_a1(const fs::path& dir) {
  auto opened = qv::table::Table::open(dir);
  EXPECT_TRUE(opened);
  if (!opened) return -1;
  auto cell = opened->getcell(0, 1);
  EXPECT_TRUE(cell);
  const std::int32_t* value = cell ? std::get_if<std::int32_t>(&*cell) : nullptr;
  return value != nullptr ? *value : -1;
}

struct HolderCase {
  const char* mode;
  std::uint8_t code;
};

class TakeWriterSlot : public ::testing::TestWithParam<HolderCase> {};

TEST_P(TakeWriterSlot, FlushesAStoreTheCallHoldsAndWaitsForNoneItWasNotHanded) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  const LockOptions options{5, 0, GetParam().code, 1};
  StoreRef store = dirty_store(dir, options);
  ASSERT_NE(store, nullptr);
  {
    // Held by another thread, so not named by this call's holder: the store
    // is busy, keeps its slot, and the taker gives up after its attempts
    // instead of waiting for the store.
    std::promise<void> taken;
    std::promise<void> done;
    std::thread other([&] {
      std::unique_lock<std::mutex> busy(store->mutex);
      taken.set_value();
      done.get_future().wait();
    });
    taken.get_future().wait();
    const Clock::time_point start = Clock::now();
    const qv::lockfile::SlotHold slot =
        qv::table::take_writer_slot(StoresHeld(), dir, qv::lockfile::WriterSlot::new_owner(), true, 2);
    EXPECT_FALSE(slot.held());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    done.set_value();
    other.join();
    EXPECT_TRUE(store->data.dirty);
  }
  EXPECT_EQ(stored_a1(dir), 0);
  {
    // Named by the holder the call hands down: flushed at once, the slot had.
    std::unique_lock<std::mutex> held(store->mutex);
    const StoresHeld stores({store.get()});
    const qv::lockfile::SlotHold slot =
        qv::table::take_writer_slot(stores, dir, qv::lockfile::WriterSlot::new_owner(), true, 1);
    EXPECT_TRUE(slot.held());
    EXPECT_FALSE(store->data.dirty);
  }
  EXPECT_EQ(stored_a1(dir), 7);
}

INSTANTIATE_TEST_SUITE_P(Modes, TakeWriterSlot,
                         ::testing::Values(HolderCase{"auto", qv::LockMode::Auto},
                                           HolderCase{"user", qv::LockMode::User}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
