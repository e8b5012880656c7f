/*
 * Writes record batches to temporary segment files and opens them for reading again.
 * SpillWriter::create sweeps old files, makes a locked file and puts a segment writer on it;
 * append_batch feeds that writer, and finish seals it and passes name and open descriptor to a
 * SpillFile. Only the current owner of the name deletes the file: the writer while name_ is set,
 * the SpillFile while dir_ is set. Both drop the name before closing the descriptor that carries
 * the lock. Separate sweeps collect files left behind.
 */
#include "storage/spill/spill.h"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/saturating.h"
#include "common/query_profile.h"
#include "platform/uuid.h"

namespace korvel::storage::spill {

namespace {

// One day: 86,400 seconds in nanoseconds. The first operand is 64-bit, so the product does not
// overflow int.
constexpr std::int64_t kStaleAgeNs = std::int64_t{86'400} * 1'000'000'000;
constexpr std::int64_t kUnlockedGraceNs = std::int64_t{60} * 1'000'000'000;
constexpr int kFallbackZstdLevel = 3;

// Replaces the extension, so "spill-x.dat" gives "spill-x.meta".
std::string spill_companion(const std::string& name) {
    return std::filesystem::path(name).replace_extension("meta").string();
}

// Building the companion name may allocate and throw, which must not escape a noexcept function,
// so the data file is removed first, outside the try.
void spill_remove_named(const platform::SpillDirectory& dir, const std::string& name) noexcept {
    dir.remove(name);
    try {
        dir.remove(spill_companion(name));
    } catch (...) {
        // No companion name could be built: there is none to delete.
    }
}

}  // namespace

// ---- SpillFile

SpillFile::SpillFile(segment::StorageContextPtr ctx, std::shared_ptr<const platform::SpillDirectory> dir,
                     std::string name, platform::File file, std::uint64_t rows)
    : ctx_(std::move(ctx)),
      dir_(std::move(dir)),
      name_(std::move(name)),
      file_(std::move(file)),
      rows_(rows) {}

// Deletes the file held so far before taking over the other. Moving dir_ leaves the source's
// pointer null, which is what keeps the source from deleting the file it gave away.
SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
    if (this != &other) {
        remove();
        ctx_ = std::move(other.ctx_);
        dir_ = std::move(other.dir_);
        name_ = std::move(other.name_);
        file_ = std::move(other.file_);
        rows_ = other.rows_;
    }
    return *this;
}

// The name goes while the descriptor, and so the lock, is still held. Resetting dir_ makes a
// second call do nothing.
void SpillFile::remove() noexcept {
    if (!dir_) return;  // moved from
    spill_remove_named(*dir_, name_);
    file_ = platform::File();
    dir_.reset();
}

std::filesystem::path SpillFile::path() const {
    return dir_ ? dir_->path() / name_ : std::filesystem::path();
}

// Reads through the descriptor kept since writing instead of opening the name again. A moved-from
// or removed object is a caller's mistake and raises InternalFault; a name lost from outside is
// reported as an I/O error.
segment::SegmentReader SpillFile::open_reader() const {
    if (!dir_) throw InternalFault("spill file missing");
    // A file whose name someone removed or replaced is no longer trusted, though its descriptor still reads.
    if (!dir_->names_file(name_, file_)) {
        throw DbError::io(common::SystemError{ENOENT, fmt::format("spill file {} is gone", path().string())});
    }
    return segment::SegmentReader::open_file(*ctx_, file_, path());
}

// ---- SpillWriter

std::shared_ptr<const platform::SpillDirectory> open_directory(const SpillPlace& place) {
    return platform::SpillDirectory::open(place.ctx->files(), place.root);
}

SpillWriter SpillWriter::create(const SpillPlace& place, const types::Schema& schema,
                                std::uint64_t rows_per_row_group) {
    std::shared_ptr<const platform::SpillDirectory> dir = open_directory(place);
    // Runs before this writer's own file exists, so each new spill also clears out stale ones.
    remove_stale_files(*dir);
    std::string name = fmt::format("spill-{}.dat", platform::uuid_text(platform::random_uuid()));
    platform::File file = dir->create_locked(name);
    // From here every failure deletes the file before its descriptor (and lock) goes.
    struct Undo {
        // Plain pointers to the locals dir and name; both are declared earlier and so outlive this
        // guard.
        const platform::SpillDirectory* dir;
        const std::string* name;
        bool armed = true;
        ~Undo() {
            if (armed) spill_remove_named(*dir, *name);
        }
    } undo{dir.get(), &name};
    // Zero or a negative setting means no usable level, and the fallback is taken.
    const std::int32_t installed = place.ctx->settings().bulk_zstd_level;
    const int level = installed > 0 ? installed : kFallbackZstdLevel;
    const std::filesystem::path path = dir->path() / name;
    // A row group must hold at least one row, so 0 is raised to 1.
    segment::SegmentWriter writer =
        segment::SegmentWriter::create_on(*place.ctx, std::move(file), path, schema.columns,
                                          rows_per_row_group == 0 ? 1 : rows_per_row_group, {}, level);
    // Spill data is scratch, read back through the same open file, so sealing need not wait for
    // the disk.
    writer.set_sync_on_seal(false);
    // Must come before the return: an armed guard would delete the file just handed to the
    // SpillWriter.
    undo.armed = false;
    return SpillWriter(place.ctx, std::move(dir), std::move(name), std::move(writer));
}

SpillWriter& SpillWriter::operator=(SpillWriter&& other) noexcept {
    if (this != &other) {
        abandon();
        ctx_ = std::move(other.ctx_);
        dir_ = std::move(other.dir_);
        // A moved-from optional still counts as engaged, so plain moves would leave the source
        // looking as if it had a writer and a name. The exchange empties it.
        name_ = std::exchange(other.name_, std::nullopt);
        writer_ = std::exchange(other.writer_, std::nullopt);
        rows_written_ = other.rows_written_;
    }
    return *this;
}

// Can be called again, and after finish it deletes nothing because name_ has been given up by
// then.
void SpillWriter::abandon() noexcept {
    if (dir_ && name_) spill_remove_named(*dir_, *name_);
    name_.reset();
    writer_.reset();  // closes the descriptor, and with it the lock, after the name is gone
}

std::filesystem::path SpillWriter::path() const {
    return dir_ && name_ ? dir_->path() / *name_ : std::filesystem::path();
}

void SpillWriter::append_batch(const types::RecordBatch& batch) {
    if (!writer_) throw InternalFault("spill writer already finished");
    // The count stops at the maximum instead of wrapping to a small number.
    rows_written_ = base::saturating_add(rows_written_, static_cast<std::uint64_t>(batch.num_rows()));
    writer_->append_batch(batch);
}

SpillFile SpillWriter::finish() {
    if (!writer_) throw InternalFault("spill writer already finished");
    // The member is emptied before sealing, so a later append_batch or finish throws even if the
    // seal fails. name_ stays set until the seal has succeeded, since abandon needs it to delete
    // the half-written file.
    segment::SegmentWriter writer = std::move(*writer_);
    writer_.reset();
    platform::File file;
    try {
        file = std::move(writer).seal_keeping_file({}, 0);
    } catch (...) {
        abandon();
        throw;
    }
    if (!name_) throw InternalFault("spill file missing");
    std::string name = std::move(*name_);
    // From here the SpillFile is responsible for deletion; a name left set would let abandon
    // remove a file still in use.
    name_.reset();
    // An unknown size is recorded as 0; it feeds only the query profile.
    const std::uint64_t bytes = dir_->size_of(name).value_or(0);
    common::profile::record_current_spill(rows_written_, bytes);
    return SpillFile(ctx_, std::move(dir_), std::move(name), std::move(file), rows_written_);
}

// An empty span of batches still creates and seals a file, so the caller gets a SpillFile in every
// case that does not throw.
SpillFile write_run(const SpillPlace& place, const types::Schema& schema,
                    std::span<const types::RecordBatch> batches, std::uint64_t rows_per_row_group) {
    SpillWriter w = SpillWriter::create(place, schema, rows_per_row_group);
    for (const types::RecordBatch& b : batches) w.append_batch(b);
    return w.finish();
}

// ---- sweeps

void remove_stale_files(const platform::SpillDirectory& dir, std::int64_t now_ns) {
    dir.sweep(now_ns, kStaleAgeNs);
}

void remove_stale_files(const platform::SpillDirectory& dir) {
    remove_stale_files(dir, platform::realtime_now_ns());
}

// Best effort: an error from opening or sweeping is swallowed, so the caller cannot tell whether
// anything was removed.
void remove_orphans(const platform::FileLayer& files, const std::filesystem::path& root) {
    try {
        std::shared_ptr<const platform::SpillDirectory> dir = platform::SpillDirectory::open(files, root);
        // Where a name can appear before its lock is taken, a new file may briefly look ownerless,
        // so a minute's grace applies; otherwise -1 is passed and age is no protection.
        dir->sweep(platform::realtime_now_ns(), dir->names_before_lock() ? kUnlockedGraceNs : -1);
    } catch (...) {
        // Nothing to sweep where no private spill directory can be had.
    }
}

}  // namespace korvel::storage::spill
