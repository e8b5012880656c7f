#include "sql/execution/txn_dml/txn_entry.h"

#include "base/error.h"
#include "sql/execution/txn_dml/update_view.h"

namespace korvel::sql::execution::txn_dml {

void check_txn_dml_supported(const DmlPlan&) {}

void refuse_if_pinned_by_other(const engine::Engine&, std::uint64_t, std::string_view, std::string_view) {}

std::uint64_t with_txn_dml_lock_scope(engine::Engine&, const DmlPlan&, std::string_view, std::string_view,
                                      const std::function<std::uint64_t()>& step) {
    return step();
}

bool change_events_wanted(const engine::Engine&) { return false; }

fs::path txn_table_dir(const engine::Engine&, std::string_view, std::string_view) { return {}; }

std::vector<fs::path> txn_candidate_segments(engine::Engine&, const DmlPlan&, const fs::path&) { return {}; }

std::uint64_t estimate_deferred_charge(const std::vector<DeferredMemtableDelete>&,
                                       std::span<const SegmentDeleteEntry>) {
    return 0;
}

void record_deferred_deletes(engine::Engine&, std::uint64_t, std::string_view, std::string_view,
                             const std::optional<std::vector<std::string>>&, std::span<const SegmentDeleteEntry>,
                             const std::vector<DeferredMemtableDelete>&) {}

void withdraw_deferred_deletes(engine::Engine&, std::uint64_t, std::string_view, std::string_view,
                               std::span<const SegmentDeleteEntry>, const std::vector<DeferredMemtableDelete>&) {}

}  // namespace korvel::sql::execution::txn_dml
