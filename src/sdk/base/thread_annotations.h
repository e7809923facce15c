// Thread-safety annotations: what clang's -Wthread-safety checks at compile
// time (which mutex guards a member, which functions need it held or must not
// hold it). Under other compilers they expand to nothing.
//
// The lock types that carry them are in sdk/base/mutex.h. In short:
//   int count_ GUARDED_BY(mu_);          // read and written with mu_ held
//   std::unique_ptr<T> p_ PT_GUARDED_BY(mu_);  // *p_ needs mu_; p_ itself does not
//   void Flush() REQUIRES(mu_);          // the caller holds mu_
//   void Post() EXCLUDES(mu_);           // takes mu_ itself: the caller must not hold it
// A lambda that reads guarded members while its caller holds the lock says so
// with REQUIRES after its parameter list.
#pragma once

#if defined(__clang__)
#define ROWCAST_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ROWCAST_THREAD_ANNOTATION(x)
#endif

// gRPC's abseil headers define GUARDED_BY, PT_GUARDED_BY, ACQUIRED_BEFORE,
// ACQUIRED_AFTER and NO_THREAD_SAFETY_ANALYSIS too, with the same meaning:
// whichever comes first stands.
#define CAPABILITY(x) ROWCAST_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ROWCAST_THREAD_ANNOTATION(scoped_lockable)
#ifndef GUARDED_BY
#define GUARDED_BY(x) ROWCAST_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) ROWCAST_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) ROWCAST_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) ROWCAST_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#define REQUIRES(...) ROWCAST_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ROWCAST_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ROWCAST_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ROWCAST_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ROWCAST_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ROWCAST_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ROWCAST_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ROWCAST_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ROWCAST_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ROWCAST_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ROWCAST_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) ROWCAST_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function, for a locking pattern it cannot
// follow; say why next to it.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS ROWCAST_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
