// The registry and the reference counting underneath it.
#include "zvt/service_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Its destructor is private, so code holding the concrete type cannot delete it directly; each
// destruction adds one to the shared counter that the tests read to see when reference counting
// has released the object.
class CountingService final : public IService {
 public:
  explicit CountingService(const char* name, std::atomic<int>* destroyed)
      : name_(name), destroyed_(destroyed) {}
  const char* GetName() override { return name_; }

 private:
  ~CountingService() override { destroyed_->fetch_add(1); }
  const char* name_;
  std::atomic<int>* destroyed_;
};

TEST(RefPtrTest, AssignmentReferencesNewBeforeReleasingOld) {
  std::atomic<int> destroyed{0};
  RefPtr<IService> a(new CountingService("a", &destroyed));
  RefPtr<IService>& same = a;
  // Self-assignment must not drop the only reference: if the old value were released before the
  // new one was referenced, the count would reach zero and the object would be destroyed.
  a = same;  // self-assignment keeps the object
  EXPECT_EQ(destroyed.load(), 0);
  IService* raw = a.get();
  // Assigning the raw pointer the RefPtr already holds is the same case; the count stays at least
  // one throughout.
  a = raw;
  EXPECT_EQ(destroyed.load(), 0);
  a = nullptr;
  EXPECT_EQ(destroyed.load(), 1);
}

// Each of 50 rounds has four threads that copy and drop the object 200 times while the main thread
// drops its own reference. The counter must end at exactly 50: one destruction per round,
// whichever thread releases last.
TEST(RefPtrTest, LastReleaseOnAnyThreadDestroysExactlyOnce) {
  std::atomic<int> destroyed{0};
  for (int round = 0; round < 50; ++round) {
    RefPtr<IService> shared(new CountingService("x", &destroyed));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([copy = shared]() mutable {
        for (int i = 0; i < 200; ++i) {
          RefPtr<IService> local = copy;
          local = nullptr;
        }
      });
    }
    // This may run before or after the threads' copies; each lambda's captured copy keeps the
    // object alive until that thread ends.
    shared = nullptr;
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(destroyed.load(), 50);
}

TEST(ServiceRegistryTest, SecondRegistrationKeepsTheFirst) {
  std::atomic<int> destroyed{0};
  zvt::ServiceRegistry registry;
  RefPtr<IService> first(new CountingService("s", &destroyed));
  EXPECT_EQ(registry.RegisterService(first), zvt::kRegistryOk);
  // The refused service's only reference is the temporary RefPtr, so it is destroyed when that
  // temporary goes away.
  EXPECT_EQ(registry.RegisterService(RefPtr<IService>(new CountingService("s", &destroyed))),
            zvt::kRegistryNameTaken);
  EXPECT_EQ(destroyed.load(), 1) << "the refused service is not kept";
  EXPECT_EQ(registry.GetService("s").get(), first.get());
  EXPECT_FALSE(registry.GetService("other"));
  // A null name finds nothing, and registering a null service is refused with its own code rather
  // than kRegistryNameTaken.
  EXPECT_FALSE(registry.GetService(nullptr));
  EXPECT_EQ(registry.RegisterService(nullptr), zvt::kRegistryInvalidService);
}

TEST(ServiceRegistryTest, RegistryKeepsTheServiceAlive) {
  std::atomic<int> destroyed{0};
  {
    zvt::ServiceRegistry registry;
    registry.RegisterService(RefPtr<IService>(new CountingService("s", &destroyed)));
    EXPECT_EQ(destroyed.load(), 0);
    // CountingService overrides only GetName, so this version comes from IService itself.
    EXPECT_EQ(registry.GetService("s")->GetVersion(), 0x01000000u);
  }
  // Leaving the scope destroys the registry, which drops the last reference.
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ServiceRegistryTest, NamesFollowRegistrationOrder) {
  struct Step {
    const char* action;  // "reg", "unreg"
    const char* name;
    std::vector<std::string> names_after;
  };
  const std::vector<Step> steps = {
      {"reg", "path_service", {"path_service"}},
      {"reg", "config_service", {"path_service", "config_service"}},
      // Out of alphabetical order: the list keeps the order of registration.
      {"reg", "a_service", {"path_service", "config_service", "a_service"}},
      // A refused second registration changes nothing.
      {"reg", "path_service", {"path_service", "config_service", "a_service"}},
      {"unreg", "config_service", {"path_service", "a_service"}},
      {"unreg", "absent", {"path_service", "a_service"}},
      // Registered again after removal: it goes to the end.
      {"reg", "config_service", {"path_service", "a_service", "config_service"}},
  };
  std::atomic<int> destroyed{0};
  zvt::ServiceRegistry registry;
  EXPECT_TRUE(registry.GetServiceNames().empty());
  for (const Step& step : steps) {
    if (std::string(step.action) == "reg") {
      registry.RegisterService(RefPtr<IService>(new CountingService(step.name, &destroyed)));
    } else {
      registry.UnregisterService(step.name);
    }
    EXPECT_EQ(registry.GetServiceNames(), step.names_after) << step.action << " " << step.name;
  }
}

// Four readers do 5000 lookups each of "base" and of a name from kNames, while a fifth thread
// registers the eight names. Every "base" lookup must succeed (4 × 5000 = 20000). A lookup of a
// name not yet registered may come back empty.
TEST(ServiceRegistryTest, ConcurrentLookupsAndRegistrations) {
  std::atomic<int> destroyed{0};
  zvt::ServiceRegistry registry;
  registry.RegisterService(RefPtr<IService>(new CountingService("base", &destroyed)));
  static const char* kNames[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"};
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (registry.GetService("base")) found.fetch_add(1);
        registry.GetService(kNames[i % 8]);
      }
    });
  }
  threads.emplace_back([&] {
    for (const char* name : kNames) {
      registry.RegisterService(RefPtr<IService>(new CountingService(name, &destroyed)));
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 4 * 5000);
  for (const char* name : kNames) EXPECT_TRUE(registry.GetService(name)) << name;
  std::vector<std::string> expected = {"base"};
  expected.insert(expected.end(), std::begin(kNames), std::end(kNames));
  // A single writer registered n0 to n7 in array order, so the names follow "base" in that order.
  EXPECT_EQ(registry.GetServiceNames(), expected);
}

}  // namespace
