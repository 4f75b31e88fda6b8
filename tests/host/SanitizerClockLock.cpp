// ThreadSanitizer (clang 14) intercepts pthread_mutex_timedlock but not pthread_mutex_clocklock,
// which libstdc++'s timed mutexes call for a try_lock_for: it then never sees such a lock taken,
// reports its unlock as the unlock of an unlocked mutex, and misses the order the lock gives.
// Under ThreadSanitizer the test host's own calls go through the intercepted function instead.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX27_THREAD_SANITIZER 1
#endif
#endif

#ifdef VX27_THREAD_SANITIZER

#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline) noexcept
{
    if (clock == CLOCK_REALTIME)
        return pthread_mutex_timedlock(mutex, deadline);
    // The same time from now on, as a deadline of the real-time clock.
    timespec now{}, real{};
    clock_gettime(clock, &now);
    clock_gettime(CLOCK_REALTIME, &real);
    const long long kBillion = 1000000000;
    long long ns = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * kBillion + (deadline->tv_nsec - now.tv_nsec);
    ns = ns < 0 ? 0 : ns;
    ns += real.tv_nsec;
    timespec until{};
    until.tv_sec = real.tv_sec + static_cast<time_t>(ns / kBillion);
    until.tv_nsec = static_cast<long>(ns % kBillion);
    return pthread_mutex_timedlock(mutex, &until);
}

#endif
