// Lock annotations for clang's thread-safety analysis (-Wthread-safety, the "clang" preset).
//
//   zvt::Mutex mutex_;
//   std::map<int, Item> items_ ZVT_GUARDED_BY(mutex_);
//   void Purge() ZVT_REQUIRES(mutex_);
//
// Under any other compiler the macros expand to nothing. The lock classes of lock_util.h carry
// the capability annotations, so a member marked ZVT_GUARDED_BY is checked at every access:
// reading or writing it without holding its lock is a compile error in the clang preset.
#ifndef ZVT_THREAD_ANNOTATIONS_H_
#define ZVT_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define ZVT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZVT_THREAD_ANNOTATION(x)
#endif

#define ZVT_CAPABILITY(name) ZVT_THREAD_ANNOTATION(capability(name))
#define ZVT_SCOPED_CAPABILITY ZVT_THREAD_ANNOTATION(scoped_lockable)
#define ZVT_GUARDED_BY(x) ZVT_THREAD_ANNOTATION(guarded_by(x))
#define ZVT_PT_GUARDED_BY(x) ZVT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZVT_REQUIRES(...) ZVT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZVT_REQUIRES_SHARED(...) ZVT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ZVT_ACQUIRE(...) ZVT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZVT_ACQUIRE_SHARED(...) ZVT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZVT_RELEASE(...) ZVT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZVT_RELEASE_SHARED(...) ZVT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZVT_RELEASE_GENERIC(...) ZVT_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define ZVT_ASSERT_CAPABILITY(x) ZVT_THREAD_ANNOTATION(assert_capability(x))
#define ZVT_TRY_ACQUIRE(...) ZVT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZVT_EXCLUDES(...) ZVT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZVT_RETURN_CAPABILITY(x) ZVT_THREAD_ANNOTATION(lock_returned(x))
// For the rare function whose locking the analysis cannot follow; say why at each use.
#define ZVT_NO_THREAD_SAFETY_ANALYSIS ZVT_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // ZVT_THREAD_ANNOTATIONS_H_
