#pragma once
// Keeps a look at a segment's end (its size, trailing offset and footer) apart from an in-place rewrite of
// that footer, which cuts the file back to the footer's offset before it writes the new one: a reader holds
// the guard shared, the rewrite exclusively, so a reader meets the old footer or the new one, whole. Keyed
// by the file's identity, so every name of one file meets the same guard; a fixed set of stripes serves
// every file of the process. Any thread; a holder takes no other guard before it lets this one go.

#include "platform/fs.h"
#include "platform/rw_lock.h"

namespace korvel::storage::segment::footer_guard {

// The guard of the file `file` describes (its device and inode count).
platform::RwLock& of(const platform::FileStat& file);

}  // namespace korvel::storage::segment::footer_guard
