// Saves per second and rows read per second through a cursor, over a job
// table of 10,000 rows in a real database file.
#include <benchmark/benchmark.h>

#include "data/data_test_support.h"
#include "data/job.h"
#include "data/media.h"

using pressbridge::ustring;
using pressbridge::database::manager;
using pressbridge::model::job;
using pressbridge::model::job_ptr;

namespace {

// Also the limit for the clean-up in BM_SaveNewJob and the row count that BM_ReadJobsThroughCursor
// expects per pass.
constexpr int tableSize = 10000;

job_ptr makeJob(int n)
{
    job_ptr j(new job());
    j->uuid = "00000000-0000-0000-0000-" + std::to_string(100000000000LL + n);
    j->setDeviceAddress("192.168.1." + std::to_string(n % 250));
    j->setDeviceID(ustring(L"AA:BB:CC:DD:EE:FF"));
    j->setPrinterID("8c0e5a7e-1c1f-4a55-9d43-0a0b0c0d0e0f");
    j->setName(ustring(L"document " + std::to_wstring(n)));
    j->setUser(ustring(L"user"));
    j->setFormat(ustring(L"application/pdf"));
    j->setMedia(pressbridge::model::media::mediaAt(n % 11));
    j->setFilename(ustring(L"/tmp/spool/doc-" + std::to_wstring(n) + L".pdf"));
    j->platformID = n;
    j->timeAtCreation = 1700000000 + n;
    return j;
}

// A job table of exactly tableSize rows; filled in one transaction, which
// is set-up and not what is measured.
void fillJobs()
{
    pbtest::useTemporaryFolders();
    pressbridge::model::manager::instance();
    manager& db = manager::instance();
    // A table of the right size is reused by the next benchmark; with another count it is emptied
    // and filled afresh.
    if (job::count() == tableSize)
        return;
    job::removeAll();
    db.exec("BEGIN;");
    for (int n = 0; n < tableSize; ++n)
        makeJob(n)->save();
    db.exec("COMMIT;");
}

void BM_SaveNewJob(benchmark::State& state)
{
    fillJobs();
    // Starts after the numbers used by fillJobs (0 to 9999), so new jobs don't repeat an existing
    // uuid.
    int n = tableSize;
    for (auto _ : state) {
        job_ptr j = makeJob(n++);
        if (!j->save())
            state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["saves/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Leave the table as the next benchmark expects it.
    manager::instance().exec("DELETE FROM job WHERE oid > " + std::to_string(tableSize) + ";");
}
BENCHMARK(BM_SaveNewJob)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SaveChangedJob(benchmark::State& state)
{
    fillJobs();
    auto rows = job::all();
    // Loaded before the timed loop, so that only the saves are measured.
    std::vector<job_ptr> jobs;
    for (job_ptr j = rows.current(); j; j = rows.next())
        jobs.push_back(j);
    // Replaces the finished cursor with an empty one before the saves begin; the jobs live on
    // through the pointers in the vector.
    rows = pressbridge::database::cursor<job>();
    size_t i = 0;
    for (auto _ : state) {
        job_ptr& j = jobs[i++ % jobs.size()];
        // Switches between 9 and 5, so each save has a changed value to store even when the index
        // wraps round to a job already saved.
        j->state = j->state == 9 ? 5 : 9;
        j->modified = true;
        if (!j->save())
            state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["saves/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveChangedJob)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadJobsThroughCursor(benchmark::State& state)
{
    fillJobs();
    int64_t read = 0;
    for (auto _ : state) {
        auto rows = job::all();
        for (job_ptr j = rows.current(); j; j = rows.next())
            ++read;
    }
    // Guards the rate against a short or overlong read: three iterations must give exactly 30,000
    // rows.
    if (read != state.iterations() * tableSize)
        state.SkipWithError("wrong number of rows");
    state.SetItemsProcessed(read);
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadJobsThroughCursor)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
