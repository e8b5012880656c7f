/*
 * Turns the table of performance baselines into pretty-printed JSON and back, limits how many
 * entries it holds and replaces its file on disk. Saving runs from `save_file` through the state's
 * `serialize` and `write_entries` down to each entry; loading follows the matching path from
 * `read_file`, which gives no state when the file cannot be read or parsed. An entry's field table
 * and the switch that reads it are tied by position, so they must change together. Map keys are
 * stored in the file beside the entries and are not rebuilt from their fields on load.
 */
#include "common/performance_baseline/baseline_records.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/fs.h"

namespace korvel::common::performance_baseline {

namespace fs = std::filesystem;

namespace {

// A field's position here is the index its case has in `PerformanceBaselineEntry::deserialize`:
// "samples" is 5 and "updated_at" is 16. Inserting a field in the middle shifts every later case.
constexpr json::FieldSpec kEntryFields[] = {
    {"database"},
    {"environment"},
    {"version"},
    {"fingerprint"},
    {"query_shape"},
    {"samples"},
    {"baseline_elapsed_ms"},
    {"last_elapsed_ms"},
    {"baseline_peak_memory_bytes"},
    {"last_peak_memory_bytes"},
    {"baseline_spill_bytes"},
    {"last_spill_bytes"},
    {"baseline_row_error"},
    {"last_row_error"},
    {"status"},
    {"regression_reasons"},
    {"updated_at"},
};
// The 17 in the text is written by hand and has to follow the length of the table.
constexpr json::StructSpec kEntrySpec{"struct PerformanceBaselineEntry",
                                      "struct PerformanceBaselineEntry with 17 elements", kEntryFields};

constexpr json::FieldSpec kStateFields[] = {{"entries"}};
constexpr json::StructSpec kStateSpec{"struct PerformanceBaselineState",
                                      "struct PerformanceBaselineState with 1 element", kStateFields};

// JSON has no form for NaN or infinity, so such a value throws and abandons the whole text, naming
// the field at fault.
void write_finite(json::Writer& w, std::string_view key, double v) {
    if (!std::isfinite(v)) {
        throw DbError::internal(fmt::format("`{}` is {}, which the baseline file cannot hold", key,
                                            std::isnan(v) ? "NaN" : "infinite"));
    }
    w.key(key);
    w.f64_value(v);
}

}  // namespace

// The key names must match `kEntryFields` letter for letter, or an entry written here would not be
// read back.
void PerformanceBaselineEntry::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("database");
    w.string_value(database);
    w.key("environment");
    w.string_value(environment);
    w.key("version");
    w.string_value(version);
    w.key("fingerprint");
    w.string_value(fingerprint);
    w.key("query_shape");
    w.string_value(query_shape);
    w.key("samples");
    w.uint_value(samples);
    write_finite(w, "baseline_elapsed_ms", baseline_elapsed_ms);
    write_finite(w, "last_elapsed_ms", last_elapsed_ms);
    // The baseline is floating point while the latest figure is an unsigned integer; `deserialize`
    // reads each back as the same type.
    write_finite(w, "baseline_peak_memory_bytes", baseline_peak_memory_bytes);
    w.key("last_peak_memory_bytes");
    w.uint_value(last_peak_memory_bytes);
    write_finite(w, "baseline_spill_bytes", baseline_spill_bytes);
    w.key("last_spill_bytes");
    w.uint_value(last_spill_bytes);
    write_finite(w, "baseline_row_error", baseline_row_error);
    write_finite(w, "last_row_error", last_row_error);
    w.key("status");
    w.string_value(status);
    w.key("regression_reasons");
    w.begin_array();
    for (const std::string& r : regression_reasons) w.string_value(r);
    w.end_array();
    w.key("updated_at");
    w.int_value(updated_at);
    w.end_object();
}

// Each case takes one value from the reader, in the type `serialize` wrote it.
PerformanceBaselineEntry PerformanceBaselineEntry::deserialize(json::Reader& r) {
    PerformanceBaselineEntry e;
    json::read_struct(r, kEntrySpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                e.database = r.read_string();
                break;
            case 1:
                e.environment = r.read_string();
                break;
            case 2:
                e.version = r.read_string();
                break;
            case 3:
                e.fingerprint = r.read_string();
                break;
            case 4:
                e.query_shape = r.read_string();
                break;
            case 5:
                e.samples = r.read_int<std::uint64_t>("u64");
                break;
            case 6:
                e.baseline_elapsed_ms = r.read_f64();
                break;
            case 7:
                e.last_elapsed_ms = r.read_f64();
                break;
            case 8:
                e.baseline_peak_memory_bytes = r.read_f64();
                break;
            case 9:
                e.last_peak_memory_bytes = r.read_int<std::uint64_t>("u64");
                break;
            case 10:
                e.baseline_spill_bytes = r.read_f64();
                break;
            case 11:
                e.last_spill_bytes = r.read_int<std::uint64_t>("u64");
                break;
            case 12:
                e.baseline_row_error = r.read_f64();
                break;
            case 13:
                e.last_row_error = r.read_f64();
                break;
            case 14:
                e.status = r.read_string();
                break;
            case 15:
                e.regression_reasons = json::read_strings(r);
                break;
            case 16:
                e.updated_at = r.read_int<std::int64_t>("i64");
                break;
        }
    });
    return e;
}

void PerformanceBaselineState::write_entries(json::Writer& w) const {
    // Pointers are sorted instead of the entries, which avoids copying them. They stay valid
    // because nothing changes the map while it is written.
    std::vector<const std::pair<const std::string, PerformanceBaselineEntry>*> sorted;
    sorted.reserve(entries.size());
    for (const auto& e : entries) sorted.push_back(&e);
    // Ordering by key makes equal states give equal text, whatever order the map iterates in.
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.key("entries");
    w.begin_object();
    for (const auto* e : sorted) {
        w.key(e->first);
        e->second.serialize(w);
    }
    w.end_object();
}

void PerformanceBaselineState::read_entries(json::Reader& r) {
    // Earlier contents are discarded, not merged with what is read.
    entries.clear();
    json::read_map(r, [&](std::string key) {
        // When a key appears twice in the text, the later entry wins.
        entries.insert_or_assign(std::move(key), PerformanceBaselineEntry::deserialize(r));
    });
}

std::string PerformanceBaselineState::serialize() const {
    std::string out;
    out.reserve(128);
    json::Writer w(out, json::Style::Pretty);
    w.begin_object();
    try {
        write_entries(w);
    } catch (const DbError& e) {
        // The rethrown error gains a prefix telling which operation failed; the partly written
        // text is dropped with it.
        throw DbError::internal(fmt::format("serialize baselines: {}", e.message()));
    }
    w.end_object();
    return out;
}

PerformanceBaselineState PerformanceBaselineState::deserialize(std::string_view text) {
    return json::read_document(text, [](json::Reader& r) {
        PerformanceBaselineState s;
        // The struct has a single field, so the index needs no check.
        json::read_struct(r, kStateSpec, [&](std::size_t) { s.read_entries(r); });
        return s;
    });
}

// A failed read and malformed JSON both give nullopt, so the caller cannot tell them apart.
// Exceptions of other types pass through.
std::optional<PerformanceBaselineState> PerformanceBaselineState::read_file(const fs::path& path) {
    try {
        return deserialize(platform::read_file_text(path));
    } catch (const DbError&) {
        return std::nullopt;
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

// Evicts the entries with the smallest `updated_at` until `max_entries` remain; a limit of 0
// empties the map.
void PerformanceBaselineState::prune(std::uint64_t max_entries) {
    // Past this return at least one entry must go, so `evict - 1` below cannot wrap around.
    if (entries.size() <= max_entries) return;
    // Ordered once, not rescanned per eviction: a file far over the limit (a lowered `max_entries`) would
    // otherwise cost quadratic time at start-up.
    using Item = std::pair<std::int64_t, const std::string*>;
    std::vector<Item> order;
    order.reserve(entries.size());
    for (const auto& [key, entry] : entries) order.emplace_back(entry.updated_at, &key);
    const std::size_t evict = entries.size() - static_cast<std::size_t>(max_entries);
    // Equal times are settled by key, so which entries go does not depend on the map's iteration
    // order.
    const auto older = [](const Item& a, const Item& b) {
        return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    };
    // Afterwards the first `evict` slots hold the oldest entries, in no particular order. With 5
    // entries and a limit of 3, `evict` is 2 and the element at index 1 is put in place.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(evict - 1), order.end(), older);
    // `order` points at keys inside the map, which erasing destroys, so the doomed keys are copied
    // out first.
    std::vector<std::string> doomed;
    doomed.reserve(evict);
    for (std::size_t i = 0; i < evict; ++i) doomed.push_back(*order[i].second);
    for (const std::string& key : doomed) entries.erase(key);
}

// Joins the four parts with NUL bytes, so "ab" then "c" and "a" then "bc" give different keys as
// long as no part contains a NUL itself. Only the database name is lowered, and only its ASCII
// letters: "Sales", "prod", "v1", "f0" becomes sales, prod, v1, f0 with three separators.
std::string entry_key(std::string_view database, std::string_view environment, std::string_view version_label,
                      std::string_view fingerprint) {
    std::string key;
    key.reserve(database.size() + environment.size() + version_label.size() + fingerprint.size() + 3);
    for (char c : database) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    for (std::string_view part : {environment, version_label, fingerprint}) {
        key.push_back('\0');
        key += part;
    }
    return key;
}

void save_file(const platform::FileLayer& files, const fs::path& path, const PerformanceBaselineState& state) {
    // A bare file name has no parent, so the current directory stands in.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    files.create_directories(dir);
    // Serializing comes before any step on the existing files, so a value that cannot be written
    // leaves them as they were.
    std::string text = state.serialize();

    fs::path tmp = path;
    // The last extension is replaced: "baselines.json" gives "baselines.json.tmp" beside it, and
    // the backup is named the same way.
    tmp.replace_extension("json.tmp");
    fs::path bak = path;
    bak.replace_extension("json.bak");

    // A hard link keeps the previous file under both names, so no moment is without a readable copy. Without
    // a current file the backup may be the only copy and stays until the new file is in place.
    const bool current = files.exists(path);
    if (current) {
        // A hard link cannot be created over an existing name, so a leftover backup has to go
        // first.
        files.unlink_if_exists(bak);
        files.link(path, bak);
    }
    platform::ReplaceOptions options;
    options.temp_path = tmp;
    try {
        files.replace_atomic(path, text, options);
    } catch (const DbError&) {
        if (current) files.try_unlink(bak);  // the previous file is still in place
        throw;
    }
    // Reached only once the new file is in place; it also removes a backup left by an earlier run.
    files.unlink_if_exists(bak);
}

}  // namespace korvel::common::performance_baseline
