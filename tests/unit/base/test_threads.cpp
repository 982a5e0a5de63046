/*
 * Tests the thread table. threads_init sizes it from MAXTHREADS, the calling thread holds slot 0,
 * and thread_create and thread_create_internal take the next free slot or return -1 when none is
 * free. Each thread keeps its own client id, which appears in its log lines. Probe semaphores hold
 * the started thread in place so the table and report can be checked while it still occupies its
 * slot.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <semaphore.h>
#include <sstream>
#include <unistd.h>

#include "base/log.h"
#include "app/main.h"
#include "base/threads.h"

namespace {

// Static storage: the semaphores outlive the detached threads using them.
struct Probe {
    sem_t started;
    sem_t release;
    sem_t finished;
    // Starts at -2 so it cannot be mistaken for the -1 a failed lookup could give.
    std::atomic<int> slot{-2};
    std::atomic<uint32_t> id{0};
};

// Records its slot and client id, then logs. It signals started, waits for release, then signals
// finished, so the test controls how long the slot stays taken.
void* probe_thread(void* arg) {
    auto* p = static_cast<Probe*>(arg);
    p->slot = thread_find();
    thread_set_clientid(42);
    p->id = thread_get_clientid();
    putlog(LOG_ADVICE, "from the service thread");
    sem_post(&p->started);
    sem_wait(&p->release);
    sem_post(&p->finished);
    return nullptr;
}

class Threads : public ::testing::Test {
  protected:
    void TearDown() override {
        // Restores the default table size so later tests start from a full-sized table.
        MAXTHREADS = 16384;
        threads_init();
    }
};

TEST_F(Threads, MainOwnsSlotZeroAndServiceThreadsGetTheirOwn) {
    char tmpl[] = "/tmp/trovan-thr-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    snprintf(logfile, sizeof logfile, "%s/t.log", dir.c_str());
    MAXTHREADS = 8;
    threads_init();
    EXPECT_EQ(thread_find(), 0);
    thread_set_clientid(7);
    EXPECT_EQ(thread_get_clientid(), 7u);

    static Probe p;
    sem_init(&p.started, 0, 0);
    sem_init(&p.release, 0, 0);
    sem_init(&p.finished, 0, 0);
    int slot = thread_create_internal(probe_thread, &p);
    // Slot 0 belongs to the calling thread, so the first new thread gets 1.
    ASSERT_EQ(slot, 1);
    sem_wait(&p.started);
    EXPECT_EQ(p.slot.load(), 1);
    EXPECT_EQ(p.id.load(), 42u);
    EXPECT_EQ(thread_get_clientid(), 7u); // each thread has its own id

    thread_repo_t r;
    thread_report(&r);
    // 2 are assigned (caller and probe) and 6 of the 8 are free.
    EXPECT_EQ(r.assigned, 2);
    EXPECT_EQ(r.free, 6);
    EXPECT_EQ(r.active + r.idle + r.prefetch, 0);

    sem_post(&p.release);
    sem_wait(&p.finished);
    log_close();
    std::ifstream in(logfile);
    std::stringstream ss;
    ss << in.rdbuf();
    // The probe's client id 42 prefixes its log line.
    EXPECT_NE(ss.str().find("[42] advice: from the service thread"), std::string::npos) << ss.str();
    logfile[0] = '\0';
    std::filesystem::remove_all(dir);
    thread_set_clientid(0);
}

TEST_F(Threads, FullTableRefusesNewThreads) {
    // Three slots: the caller, a and b. A third new thread has no free slot.
    MAXTHREADS = 3;
    threads_init();
    static Probe a, b, c;
    for (Probe* p : {&a, &b, &c}) {
        sem_init(&p->started, 0, 0);
        sem_init(&p->release, 0, 0);
        sem_init(&p->finished, 0, 0);
    }
    ASSERT_EQ(thread_create(probe_thread, reinterpret_cast<CONNECTION_T*>(&a)), 1);
    ASSERT_EQ(thread_create_internal(probe_thread, &b), 2);
    sem_wait(&a.started);
    sem_wait(&b.started);
    EXPECT_EQ(thread_create_internal(probe_thread, &c), -1);
    EXPECT_EQ(thread_create(probe_thread, reinterpret_cast<CONNECTION_T*>(&c)), -1);
    // thread_create stores its connection argument in the slot's handed field.
    EXPECT_EQ(threads[1].handed, reinterpret_cast<CONNECTION_T*>(&a));
    sem_post(&a.release);
    sem_post(&b.release);
    sem_wait(&a.finished);
    sem_wait(&b.finished);
}

TEST_F(Threads, StackSizeOfWorkersFollowsOption) {
    threads_init();
    int saved = max_opt_stack;
    // The stack size is too small, so creation fails and the slot is given back. Only the caller's
    // slot stays assigned.
    max_opt_stack = 1; // below the system minimum: refused, slot stays free
    static Probe p;
    EXPECT_EQ(thread_create(probe_thread, reinterpret_cast<CONNECTION_T*>(&p)), -1);
    thread_repo_t r;
    thread_report(&r);
    EXPECT_EQ(r.assigned, 1);
    max_opt_stack = saved;
}

} // namespace
