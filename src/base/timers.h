// Periodic timers: a list sorted by due time, checked once a second by the
// timer thread.
#pragma once
#include <ctime>
#include <pthread.h>

typedef void (*timer_fn_t)(void*);

struct TIMERS_LIST {
    int id;
    int interval; // seconds
    time_t due;
    int repeat;
    timer_fn_t function;
    void* argument;
    TIMERS_LIST* next;
};

struct TIMERS {
    pthread_mutex_t lock;    // guards the list
    pthread_mutex_t running; // one check at a time
    int next_id;
    TIMERS_LIST* head;
};

// The process-wide list run by timer_thread (null until configuration).
extern TIMERS* global_timers;

TIMERS* timers_init();
// Frees a list no thread runs any more, with the timers left in it.
void timers_free(TIMERS* timers);
// Adds a timer due `interval` seconds from now; returns its id. May be
// called from a timer function.
int timers_add(TIMERS* timers, int interval, int repeat, timer_fn_t function, void* argument);
// Runs every timer due now. Timer functions run without the list lock held.
void timers_check(TIMERS* timers);
// The same with an explicit current time.
void timers_check_at(TIMERS* timers, time_t now);
// Service-thread body: every second, timers_check(global_timers).
void* timer_thread(void* argument);
