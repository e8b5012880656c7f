// Content gates: a scan under the read gate sees each row of a group published under the write gate once;
// the publication never replaces a file and undoes a rename whose file does not read; a nested read gate
// is refused.

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/fs.h"
#include "segment_manager_test_util.h"
#include "segment_test_util.h"
#include "storage/memtable/memtable.h"
#include "storage/segment/meta.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "storage/segment_manager/content_gate.h"

namespace korvel::storage::segment_manager {
namespace {

using testing::DataDirTest;
using types::ColumnDef;
using types::DataType;
namespace segtest = segment::test;

// Segments and memtables share this one column list, so a published segment has the same schema as
// the memtable it replaces.
const std::vector<ColumnDef>& gate_columns() {
    static const std::vector<ColumnDef> cols = {ColumnDef::make("a", DataType::Int64)};
    return cols;
}

class SmGateTest : public DataDirTest {
  protected:
    fs::path dir() const { return data_ / "db" / "t"; }
    // A sealed segment of `rows` rows at `path`.
    void write_segment(const fs::path& path, std::size_t rows) {
        fs::create_directories(path.parent_path());
        auto w = segment::SegmentWriter::create(m_->ctx(), path, gate_columns(), 64, {}, 1);
        w.append_batch(segtest::batch(gate_columns(), {segtest::int64_range(0, rows)}));
        std::move(w).seal({}, 0);
    }
    std::shared_ptr<memtable::Memtable> memtable(std::size_t rows) {
        auto mt = memtable::Memtable::create("db", "t", "", gate_columns());
        mt->install_batch(segtest::batch(gate_columns(), {segtest::int64_range(0, rows)}));
        return mt;
    }
    // Rows in sealed segments plus rows of memtables not yet marked flushed.
    std::uint64_t visible_rows(const std::vector<std::shared_ptr<memtable::Memtable>>& memtables) {
        // Files are listed before the memtable states are read, and this order relies on the gate.
        // If a group were published in between, its file would be missing from the list and its
        // memtable already marked Flushed, so ten rows would be counted nowhere. Flushing
        // memtables still count, because their rows are not yet in a listed segment.
        std::uint64_t rows = 0;
        for (const fs::path& p : m_->list_sealed_segments("db", "t", dir()))
            rows += m_->cached_segment_reader(p)->total_rows();
        for (const auto& mt : memtables) {
            const memtable::MemtableState s = mt->state();
            if (s != memtable::MemtableState::Flushed && s != memtable::MemtableState::Retired) rows += mt->row_count();
        }
        return rows;
    }

    std::shared_ptr<SegmentManager> m_ = testing::make_manager(data_);
};

// Forty groups of ten rows must add up to 400 at any moment, whether a group is still in its
// memtable or already in its segment. A scan that saw only half of a publication would give 390 or
// 410. The temporaries are in the directory from the start, so the listing must pass over them as
// well.
TEST_F(SmGateTest, AScanSeesEveryRowOfGroupsPublishedMeanwhileOnce) {
    constexpr int kGroups = 40;
    constexpr std::size_t kRows = 10;
    fs::create_directories(dir());
    std::vector<std::shared_ptr<memtable::Memtable>> memtables;
    for (int i = 0; i < kGroups; ++i) memtables.push_back(memtable(kRows));
    // Temporaries are written before the gate is taken, as the batch writer does.
    for (int i = 0; i < kGroups; ++i) write_segment(dir() / (".tail_flush_" + std::to_string(i) + ".tmp"), kRows);

    std::atomic<bool> done{false};
    std::atomic<int> scans{0}, wrong{0};
    std::thread scanner([&] {
        while (!done.load()) {
            const std::uint64_t rows = m_->with_table_read_gate("db", "t", [&] { return visible_rows(memtables); });
            if (rows != kGroups * kRows) wrong++;
            scans++;
        }
    });
    for (int i = 0; i < kGroups; ++i) {
        // Set outside the gate on purpose: the change from active to Flushing does not alter what
        // a scan counts, so it needs no exclusion.
        memtables[i]->set_state(memtable::MemtableState::Flushing);
        char name[32];
        std::snprintf(name, sizeof name, "seg_%05d.dat", i + 1);
        // The gate spans the whole publication, so a scan runs either before the rename and the
        // mark or after both.
        m_->with_table_write_gate("db", "t", [&] {
            content_gate::publish_group_segment(*m_, dir() / (".tail_flush_" + std::to_string(i) + ".tmp"), dir() / name,
                                                std::span(memtables).subspan(i, 1));
        });
    }
    while (scans.load() < 3) std::this_thread::yield();
    done = true;
    scanner.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << scans.load() << " scans";
    EXPECT_EQ(visible_rows(memtables), kGroups * kRows);
    EXPECT_EQ(memtables[0]->pending_snapshot(), nullptr);  // data dropped with the mark
}

// Whichever step fails, the memtable must stay Flushing with its data, since its rows have no
// published segment to be read from. The files must not end up showing those rows a second time.
TEST_F(SmGateTest, APublicationThatCannotCompleteLeavesTheMemtablesVisible) {
    enum class Fault { TargetExists, TargetUnreadable, TemporaryMissing };
    for (const Fault fault : {Fault::TargetExists, Fault::TargetUnreadable, Fault::TemporaryMissing}) {
        fs::remove_all(dir());
        fs::create_directories(dir());
        const fs::path tmp = dir() / ".tail_flush_a.tmp", target = dir() / "seg_00001.dat";
        // TemporaryMissing has no branch because it needs no file at all. The existing target gets
        // 5 rows against the temporary's 3, so the row counts below tell whether one file replaced
        // the other.
        if (fault == Fault::TargetUnreadable) {
            std::ofstream(tmp) << "not a segment";
        } else if (fault == Fault::TargetExists) {
            write_segment(tmp, 3);
            write_segment(target, 5);
        }
        auto mt = memtable(3);
        mt->set_state(memtable::MemtableState::Flushing);
        const std::vector<std::shared_ptr<memtable::Memtable>> group = {mt};
        try {
            m_->with_table_write_gate("db", "t", [&] { content_gate::publish_group_segment(*m_, tmp, target, group); });
            // FAIL returns from the test instead of throwing, so the handler below cannot swallow
            // it.
            FAIL() << "published";
        } catch (const DbError& e) {
            if (fault == Fault::TargetExists) {
                EXPECT_EQ(e.kind(), ErrorKind::Storage);
                EXPECT_EQ(e.message(), "segment target already exists: " + target.string());
            }
            if (fault == Fault::TemporaryMissing) {
                EXPECT_EQ(e.kind(), ErrorKind::Io);
            }
        }
        EXPECT_EQ(mt->state(), memtable::MemtableState::Flushing);
        EXPECT_NE(mt->pending_snapshot(), nullptr);
        switch (fault) {
            case Fault::TargetExists:  // both files as they were
                EXPECT_EQ(segment::SegmentReader::open(m_->ctx(), target, true).total_rows(), 5u);
                EXPECT_EQ(segment::SegmentReader::open(m_->ctx(), tmp, true).total_rows(), 3u);
                break;
            case Fault::TargetUnreadable:  // moved back, so no listing counts it beside the memtable
                EXPECT_FALSE(fs::exists(target));
                EXPECT_TRUE(fs::exists(tmp));
                break;
            case Fault::TemporaryMissing:
                EXPECT_FALSE(fs::exists(target));
                break;
        }
    }
}

// The proof that the target reads ended by an internal fault or an allocation failure: the file goes back
// as for an unreadable one, so the memtables that still hold its rows are counted alone.
TEST_F(SmGateTest, AProofEndedByAnyFailureMovesTheTargetBack) {
    // Neither failure is the usual read error. An allocation failure in particular is not a
    // DbError, so an undo that ran only for that type would leave the target in place.
    const std::pair<const char*, std::function<void()>> failures[] = {
        {"internal fault", [] { throw InternalFault("injected into the proof"); }},
        {"allocation failure", [] { throw std::bad_alloc(); }},
    };
    for (const auto& [name, fail] : failures) {
        SCOPED_TRACE(name);
        fs::remove_all(dir());
        fs::create_directories(dir());
        auto faults = std::make_shared<platform::FaultInjector>();
        testing::ManagerOptions options;
        options.faults = faults;
        // A manager of its own, because the fixture's m_ was built without the fault injector.
        auto m = testing::make_manager(data_, options);
        const fs::path tmp = dir() / ".tail_flush_a.tmp", target = dir() / "seg_00001.dat";
        write_segment(tmp, 3);
        // The target exists only after the rename, so failing the open of that path strikes
        // exactly between the rename and the mark. The temporary was written earlier and is not
        // affected.
        faults->on_call([&](platform::FileOp op, const fs::path& p) {
            if (op == platform::FileOp::Open && p == target) fail();
        });
        auto mt = memtable(3);
        mt->set_state(memtable::MemtableState::Flushing);
        const std::vector<std::shared_ptr<memtable::Memtable>> group = {mt};
        EXPECT_ANY_THROW(
            m->with_table_write_gate("db", "t", [&] { content_gate::publish_group_segment(*m, tmp, target, group); }));
        // The hook holds references to locals of this round and would also fail later opens of the
        // target, so it is removed as soon as the publication has ended.
        faults->on_call(nullptr);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(fs::exists(tmp));
        EXPECT_EQ(mt->state(), memtable::MemtableState::Flushing);
        EXPECT_NE(mt->pending_snapshot(), nullptr);
    }
}

// The sidecar's name comes from the temporary's path, so after the rename it would describe a file
// that is gone. It is removed, and the target still opens with its 2 rows without it. The empty
// group shows that a publication needs no memtable to mark.
TEST_F(SmGateTest, APublicationDropsTheTemporarysSidecar) {
    fs::create_directories(dir());
    const fs::path tmp = dir() / ".tail_flush_b.tmp", target = dir() / "seg_00001.dat";
    write_segment(tmp, 2);
    std::ofstream(segment::meta::sidecar_path(tmp)) << "x";
    m_->with_table_write_gate("db", "t", [&] { content_gate::publish_group_segment(*m_, tmp, target, {}); });
    EXPECT_FALSE(fs::exists(segment::meta::sidecar_path(tmp)));
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(m_->cached_segment_reader(target)->total_rows(), 2u);
}

// A thread that takes a shared lock twice can hang once a writer queues between the two, so the
// nested call throws at once instead of waiting. The rule goes by table: the gate of db.u opens
// inside that of db.t, and its 7 passes out through both.
TEST_F(SmGateTest, ANestedReadGateOfOneTableIsRefusedOthersAreNot) {
    const int value = m_->with_table_read_gate("db", "t", [&] {
        EXPECT_THROW(m_->with_table_read_gate("db", "t", [] { return 0; }), InternalFault);
        return m_->with_table_read_gate("db", "u", [] { return 7; });
    });
    EXPECT_EQ(value, 7);
    // The mark went with the gate, also after a refused nested one.
    EXPECT_EQ(m_->with_table_read_gate("db", "t", [] { return 1; }), 1);
    // A table without a state gets one.
    EXPECT_NE(m_->registered_table_state("db", "u"), nullptr);
}

}  // namespace
}  // namespace korvel::storage::segment_manager
