// The process-wide caches of peerlink's remotable objects, renderings and
// categories, and the reading of the rows they are loaded from.
//
// All three caches keep one rule: an ID enters its cache at the first complete
// load, as a copy of the loaded object, and is never replaced or refreshed
// until the cache is released at exit.  The helpers below hold that rule in
// one place so that the three classes cannot drift apart.
//
// A load has three outcomes, given as result codes: the whole object
// (LOADED), no such row (NOT_FOUND), or a statement that failed on the way
// (LOAD_FAILED).  Only the first enters a cache.  A caller must tell the
// last from the second: a cache that took a failed read for "no such row",
// or kept what a failed read left, would keep the damage of one bad moment
// for the life of the process.
#ifndef M2MOBJECTS_M2MOBJECTCACHE_H
#define M2MOBJECTS_M2MOBJECTCACHE_H

#include <map>
#include <memory>
#include <string>

#include "libledger/libledger.h"
#include "m2mobjects/m2mdbstatement.h"

namespace m2mobjectcache {

const int LOADED = 0;
const int LOAD_FAILED = 13;
const int NOT_FOUND = 16;

template <class T>
using Cache = std::map<long, std::shared_ptr<T>>;

// The instance cached under the ID; empty without a cache or an entry.
template <class T>
std::shared_ptr<T> cached(const Cache<T>* cache, long id) {
    if (cache == nullptr) {
        return std::shared_ptr<T>();
    }
    auto found = cache->find(id);
    return found != cache->end() ? found->second : std::shared_ptr<T>();
}

// Called after a complete load: a copy of the loaded object enters the cache
// under its ID, unless an entry is there already (the first load stays).
template <class T>
void keepCopy(Cache<T>* cache, long id, T* loaded) {
    if (cache != nullptr && cache->find(id) == cache->end()) {
        cache->emplace(id, std::make_shared<T>(loaded));
    }
}

// The factory of every cached class: the cached instance, or else one load
// (the callable reads the row into a temporary, whose complete load caches
// a copy, and gives the load's outcome) and a second look.  The cache is
// taken by reference because the load runs between the two looks.  The
// outcome goes to *outcome when it is given; without a cache (released at
// exit) nothing can be had and nothing is read.
template <class T, class Load>
std::shared_ptr<T> cachedOrLoaded(Cache<T>* const& cache, long id, Load load, int* outcome = nullptr) {
    int result = NOT_FOUND;
    std::shared_ptr<T> found = cached(cache, id);
    if (cache != nullptr && !found) {
        result = load();
        found = cached(cache, id);
    }
    if (found) {
        result = LOADED;
    } else if (result == LOADED) {
        result = NOT_FOUND;
    }
    if (outcome != nullptr) {
        *outcome = result;
    }
    return found;
}

// Releases every cached pointer; an instance ends when no holder is left.
// Afterwards the factory gives empty results and loads cache nothing.
template <class T>
void release(Cache<T>*& cache) {
    delete cache;
    cache = nullptr;
}

// The text of a column of the request's first row; empty when there is no
// row, the row lacks the column or holds NULL in it.
inline std::string firstRowText(libledger::db_request& request, const char* alias) {
    if (request.rows.empty()) {
        return std::string();
    }
    return m2mdb::toText(request.rows.begin()->second[alias]);
}

}  // namespace m2mobjectcache

#endif
