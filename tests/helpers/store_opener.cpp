// Opens the plan store at argv[1] as a second copy of the application would,
// then tries one change; prints each outcome on its own line.
#include <cstdio>

#include "syncjobs/plans/store.hpp"
#include "syncjobs/plans/transactions.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto opened = syncjobs::store::SyncStore::open(argv[1]);
    if (opened) {
        std::puts("opened");
        return 0;
    }
    std::puts(opened.error().display().c_str());
    auto store = syncjobs::store::SyncStore::unavailable(argv[1], opened.error().display());
    auto changed = store.change([](syncjobs::store::SyncData& data) { return syncjobs::store::mark_saved_jobs_migrated(data); });
    std::puts(changed ? "changed" : changed.error().display().c_str());
    return 1;
}
