#pragma once
// Spill files: segment files of one schema that an operator writes when its rows outgrow the query memory
// budget and reads back later. Each lives in the private spill directory (`platform::SpillDirectory`), is
// held open and locked by its owner from its first moment, and is deleted when its owner lets it go, so a
// file that outlives its owner is one whose process died: `remove_orphans` clears those at start-up.
// Writers and files belong to one operator and are used by one thread at a time.
//
//   spill::SpillFile run = spill::write_run(place, schema, batches, spill_batch_rows);
//   segment::SegmentReader r = run.open_reader();  // row groups in the order they were appended
//   // destroying `run` deletes the file

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/spill_dir.h"
#include "storage/segment/context.h"
#include "storage/segment/reader.h"
#include "storage/segment/writer.h"
#include "types/record_batch.h"

namespace korvel::storage::spill {

// Where an operator spills: the storage context (file layer, data-parallel pool, zstd level) and the
// directory holding the spill directory, the system temporary directory unless a test names another.
struct SpillPlace {
    segment::StorageContextPtr ctx;
    std::filesystem::path root = platform::system_temp_directory();
};

// A finished spill file, sole owner of it: destroying the handle deletes the file (and a companion with
// the extension "meta", should one exist). Move-only.
class SpillFile {
  public:
    SpillFile(SpillFile&& other) noexcept = default;
    SpillFile& operator=(SpillFile&& other) noexcept;
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    ~SpillFile() { remove(); }

    std::filesystem::path path() const;
    std::uint64_t rows() const { return rows_; }
    // A reader over the descriptor this handle holds: the file's row groups in the order they were written.
    // `Io` ENOENT when the file's name no longer names it.
    segment::SegmentReader open_reader() const;

  private:
    friend class SpillWriter;
    SpillFile(segment::StorageContextPtr ctx, std::shared_ptr<const platform::SpillDirectory> dir,
              std::string name, platform::File file, std::uint64_t rows);
    void remove() noexcept;

    segment::StorageContextPtr ctx_;
    std::shared_ptr<const platform::SpillDirectory> dir_;
    std::string name_;
    platform::File file_;  // holds the lock; closed only after the name is gone
    std::uint64_t rows_ = 0;
};

// The writer of one spill file. Destroyed unfinished it deletes the file. Move-only.
class SpillWriter {
  public:
    // Opens the spill directory, sweeps its day-old leftovers, then creates "spill-<uuid>.dat" with row
    // groups of max(`rows_per_row_group`, 1) rows (at most 16384), no indexed columns, the bulk zstd level.
    static SpillWriter create(const SpillPlace& place, const types::Schema& schema,
                              std::uint64_t rows_per_row_group);

    SpillWriter(SpillWriter&& other) noexcept = default;
    SpillWriter& operator=(SpillWriter&& other) noexcept;
    SpillWriter(const SpillWriter&) = delete;
    SpillWriter& operator=(const SpillWriter&) = delete;
    ~SpillWriter() { abandon(); }

    // The batch's columns must match the schema. Its rows count even when the write fails; after a failure
    // the writer is abandoned.
    void append_batch(const types::RecordBatch& batch);
    // Seals the file and records one spill (rows, bytes) on the current operator profile frame.
    SpillFile finish();

    std::uint64_t rows_written() const { return rows_written_; }
    std::filesystem::path path() const;

  private:
    SpillWriter(segment::StorageContextPtr ctx, std::shared_ptr<const platform::SpillDirectory> dir,
                std::string name, segment::SegmentWriter writer)
        : ctx_(std::move(ctx)), dir_(std::move(dir)), name_(std::move(name)), writer_(std::move(writer)) {}
    void abandon() noexcept;

    segment::StorageContextPtr ctx_;
    std::shared_ptr<const platform::SpillDirectory> dir_;
    std::optional<std::string> name_;               // until the file is handed over
    std::optional<segment::SegmentWriter> writer_;  // until finished
    std::uint64_t rows_written_ = 0;
};

// Create, append every batch in order, finish: the one-call form. No batch gives a file without row groups.
SpillFile write_run(const SpillPlace& place, const types::Schema& schema,
                    std::span<const types::RecordBatch> batches, std::uint64_t rows_per_row_group);

// The spill directory under `root` (see `SpillWriter::create`); an `Io` error when no private one can be had.
std::shared_ptr<const platform::SpillDirectory> open_directory(const SpillPlace& place);

// Deletes the "spill-" files of the directory last modified more than 86,400 seconds before `now_ns`
// (a file exactly that old stays) and no longer owned. Never fails.
void remove_stale_files(const platform::SpillDirectory& dir, std::int64_t now_ns);
void remove_stale_files(const platform::SpillDirectory& dir);

// Deletes every "spill-" file under `root`'s spill directory that no live process owns; where the file
// system names files before they can be locked, files younger than 60 seconds are spared. For start-up.
// Never fails.
void remove_orphans(const platform::FileLayer& files,
                    const std::filesystem::path& root = platform::system_temp_directory());

}  // namespace korvel::storage::spill
