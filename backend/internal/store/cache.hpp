#pragma once
// A read cache in front of the store. Every download of a script is a live lookup by
// identifier, and a popular script is downloaded over and over; answering those from memory
// spares each of them a read transaction (two file locks and a lock shared by every
// connection to the file).
//
// Rows in the cache are copies of what the file holds. A cached row is served only while it is
// live (its expiry later than the lookup's instant), so expiry needs no invalidation; a delete
// removes the row from the cache after it is committed, and a lookup that raced with a delete
// (read the row before the delete, finished after it) does not put it back.
//
// The file is the truth, and other programs may change it. Each lookup compares the store's
// count of outside changes (DB::outsideChanges, one atomic load) with the one its rows were
// read under and drops every row when it moved, so a change made elsewhere is honoured as soon
// as the store has noticed it; a row read while the count moved is not kept. Dropping all rows
// instead of finding the changed ones keeps the hit path at that one load, and outside changes
// are rare. Once the file is lost, lookups go to the store, which fails them. The process's own
// creates leave the count alone, so they keep the cache.
//
// Errors pass through unchanged; a write the store refused (ErrBusy, ErrFileReplaced) was not
// run, so it changes nothing here either.
#include <cstddef>
#include <memory>

#include "store/store.hpp"

namespace runbolt::store {

// Wraps inner (already migrated). Holds at most about maxBytes of script content; the rows that
// were cached first are dropped first.
std::unique_ptr<DB> NewCachedDB(std::unique_ptr<DB> inner, std::size_t maxBytes);

}  // namespace runbolt::store
