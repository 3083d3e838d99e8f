#pragma once
// The application-wide state objects, registered once and then looked up by type from any
// thread. Looking up a type that was never registered is a programming fault and ends the
// process, as does registering one twice.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <typeindex>
#include <typeinfo>

namespace app {

class AppState {
 public:
  template <class T>
  T& manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = objects_.emplace(std::type_index(typeid(T)), object);
    if (!inserted) fatal("registered twice", typeid(T).name());
    return *object;
  }

  template <class T, class... Args>
  T& emplace(Args&&... args) {
    return manage(std::make_shared<T>(std::forward<Args>(args)...));
  }

  template <class T>
  T& get() const {
    T* p = try_get<T>();
    if (p == nullptr) fatal("never registered", typeid(T).name());
    return *p;
  }

  template <class T>
  T* try_get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <class T>
  std::shared_ptr<T> shared() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  [[noreturn]] static void fatal(const char* what, const char* type) {
    std::fprintf(stderr, "application state %s: %s\n", type, what);
    std::abort();
  }

  mutable std::shared_mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace app
