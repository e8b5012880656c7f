#pragma once
// Keeps a look at a segment's end (its size, trailing offset and footer) apart from an in-place rewrite of
// that footer, which cuts the file back to the footer's offset before it writes the new one: a reader holds
// the guard shared, the rewrite exclusively while the file is torn (not through its sync), so a reader
// meets the old footer or the new one, whole. Apart from it, a segment's journal turn orders the deletes
// and journal repairs of one segment, from the footer read to the journal's removal. Both are keyed by the
// file's identity, so every name of one file meets the same ones; fixed sets of stripes serve every file of
// the process. Any thread; a turn's holder may take the guard, a guard's holder takes nothing else.

#include <mutex>

#include "platform/fs.h"
#include "platform/rw_lock.h"

namespace korvel::storage::segment::footer_guard {

// The guard of the file `file` describes (its device and inode count).
platform::RwLock& of(const platform::FileStat& file);
// The journal turn of that file.
std::mutex& journal_of(const platform::FileStat& file);

}  // namespace korvel::storage::segment::footer_guard
