/*
 * Keeps timers in a singly linked list sorted by due time, under one mutex, and runs those that
 * are due. timers_add stamps an id and due time and inserts the entry in order; timers_check_at
 * takes due entries off the head, runs each function with the list lock released, then frees a
 * one-shot entry or puts a repeating one back in order. A second mutex lets only one check run at
 * a time, and because functions run unlocked, they may call timers_add. timer_thread drives a
 * check once a second.
 */
#include "base/timers.h"

#include <unistd.h>

#include "base/log.h"
#include "base/mem.h"

TIMERS* global_timers = nullptr;

namespace {

// Inserts after every entry whose due time is not later; caller holds the lock.
void insert_locked(TIMERS* t, TIMERS_LIST* e) {
    TIMERS_LIST** p = &t->head;
    // Using <= keeps timers with equal due times in the order they were added.
    while (*p && (*p)->due <= e->due)
        p = &(*p)->next;
    e->next = *p;
    *p = e;
}

} // namespace

TIMERS* timers_init() {
    auto* t = static_cast<TIMERS*>(xmalloc(sizeof(TIMERS)));
    pthread_mutex_init(&t->lock, nullptr);
    pthread_mutex_init(&t->running, nullptr);
    t->next_id = 0;
    t->head = nullptr;
    return t;
}

void timers_free(TIMERS* t) {
    if (!t) return;
    while (TIMERS_LIST* e = t->head) {
        t->head = e->next;
        xfree(e);
    }
    pthread_mutex_destroy(&t->lock);
    pthread_mutex_destroy(&t->running);
    xfree(t);
}

int timers_add(TIMERS* t, int interval, int repeat, timer_fn_t function, void* argument) {
    auto* e = static_cast<TIMERS_LIST*>(xmalloc(sizeof(TIMERS_LIST)));
    e->interval = interval;
    e->repeat = repeat;
    e->function = function;
    e->argument = argument;
    pthread_mutex_lock(&t->lock);
    e->id = t->next_id++;
    e->due = time(nullptr) + interval;
    insert_locked(t, e);
    pthread_mutex_unlock(&t->lock);
    putlog(LOG_DEBUG, "added timer %d", e->id);
    return e->id;
}

void timers_check_at(TIMERS* t, time_t now) {
    pthread_mutex_lock(&t->running);
    for (;;) {
        pthread_mutex_lock(&t->lock);
        TIMERS_LIST* e = t->head;
        if (!e || e->due > now) {
            pthread_mutex_unlock(&t->lock);
            break;
        }
        t->head = e->next;
        pthread_mutex_unlock(&t->lock);

        e->function(e->argument);

        if (!e->repeat) {
            xfree(e);
            continue;
        }
        // A timer that fell behind runs once, then at least a second later.
        e->due += e->interval;
        // Example: interval 5, due 100, checked at 112: due becomes 105, still not later than now,
        // so it is set to 113.
        if (e->due <= now) e->due = now + 1;
        pthread_mutex_lock(&t->lock);
        insert_locked(t, e);
        pthread_mutex_unlock(&t->lock);
    }
    pthread_mutex_unlock(&t->running);
}

void timers_check(TIMERS* t) {
    timers_check_at(t, time(nullptr));
}

void* timer_thread(void*) {
    for (;;) {
        sleep(1);
        if (global_timers) timers_check(global_timers);
    }
    return nullptr;
}
