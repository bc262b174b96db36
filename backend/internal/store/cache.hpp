#pragma once
// A read cache in front of the store. Every download of a script is a live lookup by
// identifier, and a popular script is downloaded over and over; answering those from memory
// spares each of them a read transaction (two file locks and a lock shared by every
// connection to the file).
//
// Rows in the cache are exact copies of what the store holds. A cached row is served only while
// it is live (its expiry later than the lookup's instant), so expiry needs no invalidation; a
// delete removes the row from the cache after it is committed, and a lookup that raced with a
// delete (read the row before the delete, finished after it) does not put it back. The process
// must be the only writer of the file, which it is. Errors pass through unchanged; a write the
// store refused (ErrBusy, ErrFileReplaced) was not run, so it changes nothing here either.
#include <cstddef>
#include <memory>

#include "store/store.hpp"

namespace runbolt::store {

// Wraps inner (already migrated). Holds at most about maxBytes of script content; the rows that
// were cached first are dropped first.
std::unique_ptr<DB> NewCachedDB(std::unique_ptr<DB> inner, std::size_t maxBytes);

}  // namespace runbolt::store
