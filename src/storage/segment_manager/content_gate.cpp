#include "storage/segment_manager/content_gate.h"

#include <algorithm>
#include <vector>

#include "base/error.h"
#include "base/scope_exit.h"
#include "platform/rename_no_replace.h"
#include "storage/memtable/memtable.h"
#include "storage/segment/meta.h"
#include "storage/segment/path_text.h"
#include "storage/segment/reader.h"

namespace korvel::storage::segment_manager::content_gate {

namespace {

// The read gates this thread holds, by table state.
std::vector<const TableState*>& content_gate_held() {
    thread_local std::vector<const TableState*> held;
    return held;
}

}  // namespace

ReadGateMark::ReadGateMark(const TableState& state) : state_(&state) {
    std::vector<const TableState*>& held = content_gate_held();
    if (std::find(held.begin(), held.end(), state_) != held.end())
        throw InternalFault("nested read of a table's content gate on one thread");
    held.push_back(state_);
}

ReadGateMark::~ReadGateMark() {
    std::vector<const TableState*>& held = content_gate_held();
    auto it = std::find(held.begin(), held.end(), state_);
    if (it != held.end()) held.erase(it);
}

void publish_group_segment(SegmentManager& manager, const fs::path& temporary, const fs::path& target,
                           std::span<const std::shared_ptr<memtable::Memtable>> memtables, bool* at_target) {
    bool moved = false;
    if (at_target == nullptr) at_target = &moved;
    *at_target = false;
    const segment::StorageContext& ctx = manager.ctx();
    const platform::FileLayer& files = ctx.files();
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    files.crash_point("group_publish.before_rename");
    if (!platform::rename_no_replace(temporary, target))
        throw DbError::storage("segment target already exists: " + segment::path_text::of(target));
    *at_target = true;
    // The memtables' tails go once they are marked: the name must be durable first.
    files.sync_directory(dir);
    files.crash_point("group_publish.after_rename");
    {
        // Until it is proven readable the rows stay in the memtables only, so on every other exit (an
        // allocation failure or an internal fault too) the file leaves the listing again. A move back that
        // fails leaves it at the target, which the caller finds there.
        bool readable = false;
        ScopeExit unlist([&] {
            if (readable) return;
            try {
                files.rename(target, temporary);
                *at_target = false;
                files.sync_directory(dir);
            } catch (...) {
            }
        });
        try {
            segment::meta::remove_sidecar(ctx, temporary);
        } catch (const DbError&) {
            // a leftover sidecar of a temporary name is never read
        }
        manager.open_segment_reader(target);
        readable = true;
    }
    files.crash_point("group_publish.before_marks");
    for (const std::shared_ptr<memtable::Memtable>& m : memtables) {
        m->drop_data();
        m->set_state(memtable::MemtableState::Flushed);
    }
}

}  // namespace korvel::storage::segment_manager::content_gate
