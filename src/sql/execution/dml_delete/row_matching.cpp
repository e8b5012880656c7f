/*
 * Finds what a DELETE has to touch, in two independent halves. For the memtables it runs the bound
 * predicate over the rows visible to the transaction and stages, per memtable, the deleted
 * positions and an image of the rows that stay, within a byte budget. For the segments it narrows
 * the table's file list by partition key and cluster key, or takes the files a primary or unique
 * index names when the WHERE fixes a full key. Pruning works on files, not rows, and a step that
 * cannot decide leaves its input as it was.
 */
#include "sql/execution/dml_delete/row_matching.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/error.h"
#include "sql/execution/dml_delete/conjuncts.h"
#include "sql/execution/dml_delete/execute_delete.h"
#include "sql/execution/dml_delete/image_bytes.h"
#include "sql/execution/eval/predicate_mask.h"
#include "sql/execution/helpers/constant_expr.h"
#include "sql/execution/scan/cluster_prune.h"
#include "sql/execution/services/services.h"
#include "sql/execution/services/write_stores.h"
#include "storage/table_write/row_locator.h"
#include "storage/table_write/table_writer.h"
#include "types/compare_scalars.h"

namespace korvel::sql::execution::dml_delete {

using parser::Expr;

void throw_staging_budget(std::uint64_t total, std::uint64_t budget) {
    throw DbError::resource_busy(fmt::format(
        "DML statement staging exceeded the mutation budget ({} > {} bytes); narrow the statement", total, budget));
}

// Saturates, so that an overflowing total still compares as larger than an ordinary budget.
std::uint64_t staging_add(std::uint64_t total, std::uint64_t bytes) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(total, bytes, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::vector<MemtableDeletion> collect_memtable_matches(
    engine::EngineServices& engine, std::string_view database, std::string_view table,
    const eval::BoundPredicate* predicate, std::span<const types::ColumnDef> schema,
    const std::optional<std::string>& fixed_partition,
    std::uint64_t txn, std::uint64_t budget, std::uint64_t* staged) {
    // Counts this call's memtables only; the caller's `staged` is added to at the end, and stays
    // unchanged if the budget error is thrown first.
    std::uint64_t total = 0;
    std::vector<MemtableDeletion> out;
    const auto collect = [&](storage::table_write::MemtableView& v) {
        const types::RecordBatch* view = v.visible.get();
        const storage::memtable::Memtable::BatchPtr& batch = v.batch;
        // The mask covers the physical batch, not the visible view. A row the view leaves out
        // keeps its 0 and so lands in the surviving image.
        std::vector<std::uint8_t> mask(batch->num_rows(), 0);
        bool any = false;
        if (view->num_rows() > 0) {
            // A null predicate is a DELETE without a WHERE and matches every visible row.
            const eval::Mask matched = predicate == nullptr ? eval::Mask(view->num_rows(), 1)
                                                            : predicate->mask(*view, schema);
            for (std::size_t i = 0; i < matched.size() && i < view->num_rows(); ++i) {
                if (matched[i] == 0) continue;
                // The predicate's answer is numbered by view row, while the deletion needs batch
                // positions. With positions {2, 5} and matches {0, 1}, the batch row marked is 5;
                // without a position list the two numberings are the same.
                const std::size_t at = v.positions ? (*v.positions)[i] : i;
                if (at < mask.size()) {
                    mask[at] = 1;
                    any = true;
                }
            }
        }
        // An untouched memtable gets no entry and costs nothing against the budget.
        if (!any) return;
        MemtableDeletion d;
        auto surviving = std::make_shared<std::vector<std::uint32_t>>();
        surviving->reserve(mask.size());
        // Splits the batch into two ascending lists that together hold each position once: the
        // mask 0,1,0,0,1 gives deleted {1, 4} and surviving {0, 2, 3}.
        for (std::size_t i = 0; i < mask.size(); ++i) {
            if (mask[i] != 0) {
                d.deleted_positions.push_back(static_cast<std::uint32_t>(i));
            } else {
                surviving->push_back(static_cast<std::uint32_t>(i));
            }
        }
        // The surviving rows are one list handed over by shared pointer, which is why
        // `image_bytes` counts row lists by identity.
        d.surviving = std::make_shared<types::RecordBatch>(batch->take_shared(std::move(surviving)));
        total = staging_add(total, image_bytes(*d.surviving, *batch));
        // Four bytes for each 32-bit deleted position, on top of the image.
        total = staging_add(total, 4 * static_cast<std::uint64_t>(d.deleted_positions.size()));
        // Tested after each memtable, so a statement that is too large stops before the next one
        // is staged.
        if (total > budget) throw_staging_budget(total, budget);
        // These moves come last because `batch` refers to `v.batch`, which the image and its size
        // estimate above still read.
        d.memtable = std::move(v.memtable);
        d.batch_before = std::move(v.batch);
        out.push_back(std::move(d));
    };
    storage::table_write::for_each_memtable_view(engine::write_stores(engine), database, table, txn, schema,
                                                 fixed_partition, collect);
    if (staged) *staged = staging_add(*staged, total);
    return out;
}

void throw_pinned(std::string_view database, std::string_view table) {
    throw DbError::resource_busy(fmt::format(
        "table '{}.{}' is pinned by an open transaction; retry after it commits or rolls back", database, table));
}

// Takes the plan's indexes unfiltered, including those the key tracker leaves out because a column
// does not resolve.
std::vector<std::string> unique_index_names(const txn_dml::DmlPlan& plan) {
    std::vector<std::string> names;
    names.reserve(plan.unique_indexes.size());
    for (const txn_dml::UniqueIndexSpec& u : plan.unique_indexes) names.push_back(u.name);
    return names;
}

void invalidate_dml_indexes(engine::EngineServices& engine, const std::string& database,
                            const std::string& table, const txn_dml::DmlPlan& plan) {
    const std::vector<std::string> names = unique_index_names(plan);
    storage::table_write::invalidate_table_indexes(*engine.index_manager(), database, table, names);
}

// Drops the segments of other partitions when the WHERE fixes the partition key. The remaining
// files keep their relative order, which matters because the cluster-key step after it selects a
// run by position.
std::vector<fs::path> prune_segments_by_partition(std::vector<fs::path> segments, const Expr* predicate,
                                                  std::span<const types::ColumnDef> schema,
                                                  const txn_dml::DmlPlan& plan) {
    if (!plan.partitioned || !plan.meta) return segments;
    const std::optional<std::string> key = txn_dml::partition_key_from_where(predicate, schema, *plan.meta);
    if (!key || segments.empty()) return segments;
    std::vector<fs::path> kept;
    kept.reserve(segments.size());
    for (fs::path& s : segments) {
        const std::optional<std::string> of_file = storage::table_write::segment_partition_key(s);
        // A file whose partition cannot be told is kept, since it may hold matching rows.
        if (!of_file || *of_file == *key) kept.push_back(std::move(s));
    }
    return kept;
}

// Folds the ranges on one column into the tightest lower and upper bound. `k > 5 AND k >= 5 AND k
// < 9` gives a lower bound of 5 exclusive and an upper bound of 9 exclusive; a side without a
// range stays empty, meaning unbounded.
ClusterBounds cluster_bounds_from_ranges(std::span<const txn_dml::ColumnRange> ranges, std::uint64_t key_column) {
    std::optional<scan::KeyBound> lower;
    std::optional<scan::KeyBound> upper;
    const auto less = [](const types::ScalarValue& a, const types::ScalarValue& b) {
        return types::compare_scalars(a, b, types::nulls_last) < 0;
    };
    const auto equal = [](const types::ScalarValue& a, const types::ScalarValue& b) {
        return types::compare_scalars(a, b, types::nulls_last) == 0;
    };
    for (const txn_dml::ColumnRange& r : ranges) {
        // A NULL constant stands for IS NOT NULL, which bounds nothing.
        if (r.column != key_column || r.constant.is_null()) continue;
        const types::ScalarValue& v = r.constant;
        // An equality settles both ends, so the other ranges are not looked at. `k = 7 AND k > 3`
        // gives 7 to 7 inclusive, which still covers every row the whole condition can match.
        if (r.op == txn_dml::kRangeEq) {
            lower = scan::KeyBound{v, true};
            upper = scan::KeyBound{v, true};
            break;
        }
        switch (r.op) {
            case txn_dml::kRangeLt:
                // At equal values the exclusive bound is the tighter one, so `<` replaces an
                // earlier `<=` on the same constant.
                if (!upper || less(v, upper->value) || (equal(v, upper->value) && upper->inclusive)) {
                    upper = scan::KeyBound{v, false};
                }
                break;
            case txn_dml::kRangeLe:
                // No tie case here: at an equal value the bound already held is either the same or
                // the tighter exclusive one.
                if (!upper || less(v, upper->value)) upper = scan::KeyBound{v, true};
                break;
            case txn_dml::kRangeGt:
                // Mirrors the upper side: a larger constant wins, and on a tie `>` replaces `>=`.
                if (!lower || less(lower->value, v) || (equal(v, lower->value) && lower->inclusive)) {
                    lower = scan::KeyBound{v, false};
                }
                break;
            case txn_dml::kRangeGe:
                if (!lower || less(lower->value, v)) lower = scan::KeyBound{v, true};
                break;
            default:
                break;
        }
    }
    return {std::move(lower), std::move(upper)};
}

std::vector<fs::path> prune_segments_by_cluster_key(engine::EngineServices& engine,
                                                    std::vector<fs::path> segments,
                                                    std::span<const types::ColumnDef> schema,
                                                    const txn_dml::DmlPlan& plan,
                                                    std::span<const txn_dml::ColumnRange> ranges) {
    // Fewer than two files leave nothing worth narrowing, and without a cluster key there is no
    // column to bound.
    if (segments.size() < 2 || !plan.cluster_key) return segments;
    const std::optional<std::size_t> key_column = types::Schema::column_index(schema, *plan.cluster_key);
    if (!key_column) return segments;
    ClusterBounds derived = cluster_bounds_from_ranges(ranges, *key_column);
    if (!derived.lower && !derived.upper) return segments;
    scan::ClusterKeyBounds bounds;
    bounds.lower = std::move(derived.lower);
    bounds.upper = std::move(derived.upper);
    bounds.range_column = *key_column;
    const std::optional<scan::cluster_prune::SegmentRun> run =
        scan::cluster_prune::segment_may_match(segments, *engine.segment_manager(), schema, bounds);
    // No run means the search could not decide, so all the files stay. That differs from an empty
    // run, handled next, which proves that none can match.
    if (!run) return segments;
    if (run->start > run->end || run->start >= segments.size()) return {};
    // The run's end is inclusive and is clamped to the last file. With 10 files, a run of 3 to 5
    // returns the three files 3, 4 and 5.
    const std::size_t last = std::min(run->end, segments.size() - 1);
    return std::vector<fs::path>(std::make_move_iterator(segments.begin() + static_cast<std::ptrdiff_t>(run->start)),
                                 std::make_move_iterator(segments.begin() + static_cast<std::ptrdiff_t>(last) + 1));
}

namespace {

using ColumnLiteral = std::pair<std::string_view, const Expr*>;

// The predicate's `column = literal` conjuncts; none unless every conjunct is one.
std::optional<std::vector<ColumnLiteral>> equality_conjuncts(const Expr& predicate) {
    // All or nothing: `id = 1 AND x > 2` yields none because of its second conjunct. The pairs
    // point into the predicate's tree, so they are usable only while it lives.
    std::vector<const Expr*> conjuncts;
    split_conjuncts(predicate, conjuncts);
    std::vector<ColumnLiteral> pairs;
    for (const Expr* c : conjuncts) {
        const auto* b = c->as_if<Expr::BinaryOp>();
        if (b == nullptr || b->op != parser::BinaryOperator::Eq || !b->left || !b->right) return std::nullopt;
        if (auto name = column_reference_name(*b->left); name && b->right->is<Expr::Literal>()) {
            // The literal may stand on either side, so `5 = id` pairs the same way as `id = 5`.
            pairs.emplace_back(*name, b->right.get());
        } else if (auto rname = column_reference_name(*b->right); rname && b->left->is<Expr::Literal>()) {
            pairs.emplace_back(*rname, b->left.get());
        } else {
            return std::nullopt;
        }
    }
    return pairs;
}

bool same_column_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && common::ascii_iequals(a, b);
}

// An index that could answer the WHERE; the order of `columns` is the order of the values in its
// key.
struct LookupIndex {
    std::string name;
    std::vector<std::string> columns;
};

// The primary location index (when the table has a key) and the unique indexes; none when an index
// names a column the schema lacks.
std::optional<std::vector<LookupIndex>> lookup_indexes(std::span<const types::ColumnDef> schema,
                                                       const txn_dml::DmlPlan& plan) {
    std::vector<LookupIndex> indexes;
    std::vector<std::string> primary;
    for (const types::ColumnDef& c : schema) {
        if (c.primary_key) primary.push_back(c.name);
    }
    // Goes in first, so it is tried before the unique indexes. Its columns are in schema order,
    // whatever order the WHERE uses.
    if (!primary.empty()) {
        indexes.push_back({std::string(storage::table_write::primary_location_index()), std::move(primary)});
    }
    for (const txn_dml::UniqueIndexSpec& u : plan.unique_indexes) {
        for (const std::string& column : u.columns) {
            const bool known = std::any_of(schema.begin(), schema.end(),
                                           [&](const types::ColumnDef& c) { return same_column_name(c.name, column); });
            // A single unresolved column gives up the index lookup for the whole statement, not
            // just for this index.
            if (!known) return std::nullopt;
        }
        indexes.push_back({u.name, u.columns});
    }
    return indexes;
}

// The index's key the conjuncts fix, in its column order; none when they do not fix exactly its columns
// with values of the columns' types.
std::optional<storage::index::KeyTuple> conjunct_key(const LookupIndex& index, std::span<const ColumnLiteral> pairs,
                                                     std::span<const types::ColumnDef> schema) {
    // Equal counts plus a match for each index column leave no conjunct over. For an index on (a,
    // b), `b = 2 AND a = 1` gives the key (1, 2), while a further `c = 3` or a repeated `a = 2`
    // gives none.
    if (index.columns.size() != pairs.size()) return std::nullopt;
    storage::index::KeyTuple key;
    for (const std::string& column : index.columns) {
        const auto pair = std::find_if(pairs.begin(), pairs.end(),
                                       [&](const auto& p) { return same_column_name(p.first, column); });
        const auto def = std::find_if(schema.begin(), schema.end(),
                                      [&](const types::ColumnDef& c) { return same_column_name(c.name, column); });
        if (pair == pairs.end() || def == schema.end()) return std::nullopt;
        // The key the row test would match, else the rows are found by scanning.
        const auto* literal = pair->second->as_if<Expr::Literal>();
        // A DECIMAL literal with a scale of its own is a key of the column only at that scale.
        const bool other_scale = literal != nullptr && literal->decimal_scale &&
                                 literal->value.data_type() == types::DataType::Decimal &&
                                 (def->data_type != types::DataType::Decimal ||
                                  static_cast<std::int64_t>(*literal->decimal_scale) != def->scale);
        // A literal 1.50 of scale 2 against a DECIMAL column of scale 1 is not converted, and the
        // statement falls back to scanning.
        std::optional<types::ScalarValue> value =
            literal && !other_scale ? txn_dml::constant_in_column_type(literal->value, *def) : std::nullopt;
        if (!value) return std::nullopt;
        key.push_back(std::move(*value));
    }
    return key;
}

// The distinct existing segment files the locations name, sorted.
std::vector<fs::path> located_segments(engine::EngineServices& engine,
                                       std::span<const storage::table_write::KeyLocation> locations) {
    std::vector<fs::path> paths;
    for (const storage::table_write::KeyLocation& l : locations) {
        // A location without a path names no segment file; memtable rows are matched separately by
        // `collect_memtable_matches`.
        if (l.segment_path.empty()) continue;
        const std::optional<platform::FileStat> st = engine.files().stat(l.segment_path);
        if (!st || st->kind != platform::FileKind::Regular) continue;
        paths.emplace_back(l.segment_path);
    }
    // Several locations can name the same file. Sorting puts the duplicates next to each other,
    // which `unique` needs to drop them.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

}  // namespace

// Returns none when no index can be used, and a list, possibly empty, when one answered. Callers
// must keep the two apart, since an empty list says that no segment needs to be read.
std::optional<std::vector<fs::path>> index_candidate_segments(engine::EngineServices& engine,
                                                              std::string_view database,
                                                              std::string_view table, const Expr* predicate,
                                                              std::span<const types::ColumnDef> schema,
                                                              const txn_dml::DmlPlan& plan) {
    if (predicate == nullptr) return std::nullopt;
    const std::optional<std::vector<ColumnLiteral>> pairs = equality_conjuncts(*predicate);
    if (!pairs) return std::nullopt;
    const std::optional<std::vector<LookupIndex>> indexes = lookup_indexes(schema, plan);
    if (!indexes) return std::nullopt;
    for (const LookupIndex& index : *indexes) {
        const std::optional<storage::index::KeyTuple> key = conjunct_key(index, *pairs, schema);
        if (!key) continue;
        const std::optional<std::vector<storage::table_write::KeyLocation>> found =
            storage::table_write::index_key_locations(*engine.index_manager(), database, table, index.name, *key);
        // Here the index exists for the key but gave no answer, so the lookup ends without trying
        // the remaining indexes.
        if (!found) return std::nullopt;
        return located_segments(engine, *found);
    }
    return std::nullopt;
}

bool table_dir_present(engine::EngineServices& engine, const fs::path& table_dir) {
    const platform::StatResult st = engine.files().stat_or_error(table_dir);
    if (st.stat) return true;
    // Only a missing directory counts as absent. Another failure, such as a denied permission,
    // throws, as otherwise the DELETE would quietly treat the table as having no segments.
    if (st.error == ENOENT) return false;
    throw DbError::io_errno(st.error);
}

std::vector<fs::path> candidate_segments(engine::EngineServices& engine, const fs::path& table_dir,
                                         std::string_view database, std::string_view table,
                                         const parser::Expr* predicate,
                                         std::span<const types::ColumnDef> schema,
                                         const txn_dml::DmlPlan& plan) {
    // A table without a directory has no segments to offer, and returning here also keeps the
    // listing from running on a missing path.
    if (!table_dir_present(engine, table_dir)) return {};
    std::vector<fs::path> segments = storage::table_write::list_table_segments(engine::write_stores(engine), table_dir);
    segments = prune_segments_by_partition(std::move(segments), predicate, schema, plan);
    if (plan.column_ranges) {
        segments = prune_segments_by_cluster_key(engine, std::move(segments), schema, plan, *plan.column_ranges);
    }
    // The index's answer replaces the pruned list rather than being intersected with it. When
    // there is none, the result of the two pruning steps stands.
    if (auto by_index = index_candidate_segments(engine, database, table, predicate, schema, plan)) {
        segments = std::move(*by_index);
    }
    return segments;
}

}  // namespace korvel::sql::execution::dml_delete
