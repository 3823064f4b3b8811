// Intrusive reference counting for every service and configuration object.
//
//   class MyService : public IMyService { ... };     // IMyService derives from IService
//   RefPtr<IMyService> s(new MyService);             // count 1
//   RefPtr<IMyService> t = s;                        // count 2; both drop theirs on scope exit
//
// Objects are always created with `new` and delete themselves when the last reference goes.
// AddRef/Release are atomic, so any thread may take and drop references. The destructors are
// protected: nobody deletes a counted object under live references.
//
// Hazard: a counted object must never live on the stack or in a container by value.
#ifndef ORVANE_REF_COUNTED_H_
#define ORVANE_REF_COUNTED_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace zvt {
namespace internal {

class RefCountedBase {
 public:
  RefCountedBase(const RefCountedBase&) = delete;
  RefCountedBase& operator=(const RefCountedBase&) = delete;

 protected:
  RefCountedBase() = default;
  // The only virtual operation of the counted object: deletion always runs the most derived
  // destructor, also when the last Release happens in another module.
  virtual ~RefCountedBase() = default;

  void AddRefImpl() const { count_.fetch_add(1, std::memory_order_relaxed); }
  // Returns true when this call dropped the last reference.
  bool ReleaseImpl() const { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 private:
  mutable std::atomic<int32_t> count_{0};
};

}  // namespace internal

class RefCounted : public internal::RefCountedBase {
 public:
  void AddRef() const { AddRefImpl(); }
  void Release() const {
    if (ReleaseImpl()) delete this;
  }

 protected:
  RefCounted() = default;
  ~RefCounted() override = default;
};

}  // namespace zvt

// Holds one reference to a counted object, or null. Assignment references the new target
// first and releases the old one afterwards, so self-assignment and assigning an object that
// is only kept alive by the old target are both safe.
template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  RefPtr(T* p) : ptr_(p) {   // NOLINT(google-explicit-constructor)
    if (ptr_) ptr_->AddRef();
  }
  RefPtr(const RefPtr& other) : RefPtr(other.ptr_) {}
  template <class U>
  RefPtr(const RefPtr<U>& other) : RefPtr(other.get()) {}  // NOLINT(google-explicit-constructor)
  RefPtr(RefPtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  template <class U>
  RefPtr(RefPtr<U>&& other) noexcept : ptr_(other.detach()) {}  // NOLINT
  ~RefPtr() {
    if (ptr_) ptr_->Release();
  }

  RefPtr& operator=(T* p) {
    if (p) p->AddRef();
    T* old = ptr_;
    ptr_ = p;
    if (old) old->Release();
    return *this;
  }
  // Self-assignment is safe: the pointer overload references the new target first.
  RefPtr& operator=(const RefPtr& other) {  // NOLINT(bugprone-unhandled-self-assignment)
    return *this = other.ptr_;
  }
  RefPtr& operator=(RefPtr&& other) noexcept {
    RefPtr moved(std::move(other));
    std::swap(ptr_, moved.ptr_);
    return *this;
  }
  RefPtr& operator=(std::nullptr_t) { return *this = static_cast<T*>(nullptr); }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  void reset() { *this = nullptr; }
  // Gives up the reference without releasing it; the caller now owns it.
  T* detach() {
    T* p = ptr_;
    ptr_ = nullptr;
    return p;
  }

 private:
  T* ptr_ = nullptr;
};

template <class T, class U>
bool operator==(const RefPtr<T>& a, const RefPtr<U>& b) {
  return a.get() == b.get();
}
template <class T, class U>
bool operator!=(const RefPtr<T>& a, const RefPtr<U>& b) {
  return a.get() != b.get();
}
template <class T>
bool operator==(const RefPtr<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}
template <class T>
bool operator!=(const RefPtr<T>& a, std::nullptr_t) {
  return a.get() != nullptr;
}

#endif  // ORVANE_REF_COUNTED_H_
