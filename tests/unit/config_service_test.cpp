// MapConfig reads and the configuration service's listener semantics.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "config_service_impl.h"
#include "fixtures/recording_log_service.h"
#include "map_config.h"
#include "zvt/service_registry.h"

using namespace orvane;  // the program under test

namespace {

// Takes the map by value because MapConfig empties the map it is given.
RefPtr<IConfig> MakeConfig(std::map<std::string, std::string> values) {
  return RefPtr<IConfig>(new MapConfig(values));
}

TEST(MapConfigTest, ReadsTypedValues) {
  std::map<std::string, std::string> values = {
      {"one", "1"},        {"true", "true"},      {"zero_one", "01"}, {"empty", ""},
      {"digits", "42abc"}, {"big", "9000000000"}, {"pi", "3.5x"},     {"Case", "c"}};
  RefPtr<IConfig> config(new MapConfig(values));
  EXPECT_TRUE(values.empty()) << "the constructor takes the caller's map";

  EXPECT_TRUE(config->HasKey("one"));
  EXPECT_FALSE(config->HasKey("case")) << "keys are case-sensitive";
  EXPECT_EQ(config->GetString("Case", "d"), "c");
  EXPECT_EQ(config->GetString("missing", "d"), "d");

  // Only the text "1" reads as true: "true", "01" and an empty value read false, and only a
  // missing key yields the default.
  EXPECT_TRUE(config->GetBool("one", false));
  EXPECT_FALSE(config->GetBool("true", true));
  EXPECT_FALSE(config->GetBool("zero_one", true));
  EXPECT_FALSE(config->GetBool("empty", true));
  EXPECT_TRUE(config->GetBool("missing", true));

  // Leading digits are parsed and the rest ignored, so "42abc" gives 42 and "" gives 0.
  EXPECT_EQ(config->GetInt("digits", 7), 42);
  EXPECT_EQ(config->GetInt("empty", 7), 0) << "a present key never falls back to the default";
  EXPECT_EQ(config->GetInt("missing", 7), 7);
  // 9000000000 exceeds 32 bits, so this checks the 64-bit read.
  EXPECT_EQ(config->GetInt64("big", 0), 9000000000LL);
  EXPECT_DOUBLE_EQ(config->GetDouble("pi", 0), 3.5);
  EXPECT_DOUBLE_EQ(config->GetDouble("missing", 2.5), 2.5);
}

// Records every notification; optional actions run inside the callback.
struct Recorder {
  struct Call {
    std::string name;
    int32_t id;
    IConfig* old_config;
    IConfig* new_config;
    bool old_alive_has_key;
  };
  std::vector<Call> calls;
  std::function<void(int32_t id)> action;

  static void Callback(const char* name, int32_t id, const RefPtr<IConfig>& old_config,
                       const RefPtr<IConfig>& new_config, void* context) {
    auto* self = static_cast<Recorder*>(context);
    // HasKey is called on the old object inside the callback, showing that object is still usable
    // during the pass.
    self->calls.push_back({name, id, old_config.get(), new_config.get(),
                           old_config ? old_config->HasKey("v") : false});
    // The action runs after the call is recorded, so calls.size() already counts the current call.
    if (self->action) self->action(id);
  }
};

class ConfigServiceTest : public ::testing::Test {
 protected:
  orvane_test::ScopedRecordingLog log_;
  static ConfigServiceOptions FastPoll() {
    ConfigServiceOptions options;
    options.remove_poll_period_ms = 1;  // keeps the 199-wait removal short
    return options;
  }
  // A fresh service for each test, with the 1 ms removal poll.
  RefPtr<ConfigServiceImpl> service_{new ConfigServiceImpl(FastPoll())};
};

TEST_F(ConfigServiceTest, ListenerIdsStartAt101PerName) {
  Recorder r;
  EXPECT_EQ(service_->AddListener("a", &Recorder::Callback, &r), 101);
  EXPECT_EQ(service_->AddListener("a", &Recorder::Callback, &r), 102);
  EXPECT_EQ(service_->AddListener("b", &Recorder::Callback, &r), 101);
  EXPECT_TRUE(r.calls.empty()) << "adding a listener does not notify it";
}

TEST_F(ConfigServiceTest, ListenerIdsWrapFromTheLargestBackTo101) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  ConfigServiceOptions options = FastPoll();
  // Starting one below the largest id, four adds show the wrap: kMax - 1, kMax, then 101 and 102.
  options.first_listener_id = kMax - 1;
  RefPtr<ConfigServiceImpl> service(new ConfigServiceImpl(options));
  Recorder r;
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(service->AddListener("w", &Recorder::Callback, &r));
  EXPECT_EQ(ids, (std::vector<int32_t>{kMax - 1, kMax, 101, 102}));

  // Many threads crossing the top at once: every id is positive and none is handed out twice.
  options.first_listener_id = kMax - 500;
  service = new ConfigServiceImpl(options);
  std::vector<std::vector<int32_t>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread) {
    // Each thread fills its own vector, so the test itself needs no lock.
    threads.emplace_back([&service, &r, &out] {
      for (int i = 0; i < 250; ++i)
        out.push_back(service->AddListener("w", &Recorder::Callback, &r));
    });
  }
  for (auto& t : threads) t.join();
  std::set<int32_t> seen;
  for (const auto& out : per_thread) {
    for (int32_t id : out) {
      EXPECT_GT(id, 0);
      EXPECT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice";
    }
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(ConfigServiceTest, AThrowingListenerIsLoggedAndTheOthersStillRun) {
  Recorder after;
  auto thrower = [](const char*, int32_t, const RefPtr<IConfig>&, const RefPtr<IConfig>&, void*) {
    throw std::runtime_error("listener broke");
  };
  // A null context is fine because the thrower never reads it.
  service_->AddListener("t", thrower, nullptr);
  service_->AddListener("t", &Recorder::Callback, &after);
  EXPECT_TRUE(service_->SetConfig("t", MakeConfig({{"v", "1"}})));
  EXPECT_EQ(after.calls.size(), 1u);
  // The logged error names listener id 101 and the config name t.
  EXPECT_EQ(log_.Count(orvane::kLogError, "config listener 101 of t threw: listener broke"), 1);
}

TEST_F(ConfigServiceTest, NotifiesInIdOrderWithOldAndNewObjects) {
  Recorder first, second;
  service_->AddListener("n", &Recorder::Callback, &first);
  service_->AddListener("n", &Recorder::Callback, &second);
  RefPtr<IConfig> one = MakeConfig({{"v", "1"}});
  RefPtr<IConfig> two = MakeConfig({{"v", "2"}});
  service_->SetConfig("n", one);
  IConfig* one_raw = one.get();
  one = nullptr;  // the service's reference keeps it alive for the next pass
  std::vector<int32_t> order;
  // The actions are set only now, so `order` records the second pass alone.
  first.action = [&](int32_t id) { order.push_back(id); };
  second.action = [&](int32_t id) { order.push_back(id); };
  service_->SetConfig("n", two);

  ASSERT_EQ(first.calls.size(), 2u);
  // On the first publication the old config is null.
  EXPECT_EQ(first.calls[0].old_config, nullptr);
  EXPECT_EQ(first.calls[0].new_config, one_raw);
  EXPECT_EQ(first.calls[1].old_config, one_raw);
  EXPECT_TRUE(first.calls[1].old_alive_has_key) << "the old object lives during the pass";
  EXPECT_EQ(first.calls[1].new_config, two.get());
  EXPECT_EQ(order, (std::vector<int32_t>{101, 102}));
  EXPECT_EQ(service_->GetConfig("n").get(), two.get());
}

TEST_F(ConfigServiceTest, GetConfigOfUnknownNameIsNullAndCreatesNothing) {
  EXPECT_FALSE(service_->GetConfig("nothing"));
  EXPECT_FALSE(service_->GetConfig(nullptr));
}

TEST_F(ConfigServiceTest, ListenerAddedDuringPassWaitsForTheNextPass) {
  Recorder adder, added;
  adder.action = [&](int32_t) {
    // The add happens only during the first call, so exactly one listener is added.
    if (adder.calls.size() == 1) service_->AddListener("n", &Recorder::Callback, &added);
  };
  service_->AddListener("n", &Recorder::Callback, &adder);
  service_->SetConfig("n", MakeConfig({}));
  // The listener added mid-pass is not called in that pass, but it is in the next one.
  EXPECT_TRUE(added.calls.empty());
  service_->SetConfig("n", MakeConfig({}));
  EXPECT_EQ(added.calls.size(), 1u);
}

TEST_F(ConfigServiceTest, ListenerRemovedDuringPassIsSkipped) {
  Recorder remover, removed;
  int32_t removed_id = 0;
  // Listener 101 runs first and removes 102 before its turn, so 102 is never called.
  remover.action = [&](int32_t) { EXPECT_TRUE(service_->RemoveListener("n", removed_id)); };
  service_->AddListener("n", &Recorder::Callback, &remover);
  removed_id = service_->AddListener("n", &Recorder::Callback, &removed);
  service_->SetConfig("n", MakeConfig({}));
  EXPECT_EQ(remover.calls.size(), 1u);
  EXPECT_TRUE(removed.calls.empty());
}

TEST_F(ConfigServiceTest, ListenerRemovingItselfTimesOutAndStays) {
  Recorder self;
  bool removed = true;
  self.action = [&](int32_t id) {
    // Removing itself inside its own callback waits for a callback that cannot finish, so the
    // removal times out and returns false. The short poll keeps that wait brief.
    if (self.calls.size() == 1) removed = service_->RemoveListener("n", id);
  };
  service_->AddListener("n", &Recorder::Callback, &self);
  service_->SetConfig("n", MakeConfig({}));
  EXPECT_FALSE(removed);
  service_->SetConfig("n", MakeConfig({}));
  EXPECT_EQ(self.calls.size(), 2u) << "the record stays after the failed removal";
}

TEST_F(ConfigServiceTest, RemoveUnknownIdIsFalse) {
  // An unknown name returns false yet leaves an empty entry behind, so the next add on that name
  // gets 101.
  EXPECT_FALSE(service_->RemoveListener("never", 101));
  Recorder r;
  int32_t id = service_->AddListener("never", &Recorder::Callback, &r);
  EXPECT_EQ(id, 101) << "the failed removal created an empty entry with a fresh counter";
  EXPECT_TRUE(service_->RemoveListener("never", id));
  // A second removal of the same id finds nothing.
  EXPECT_FALSE(service_->RemoveListener("never", id));
}

TEST_F(ConfigServiceTest, RemoveWaitsForARunningCallbackOnAnotherThread) {
  std::atomic<bool> in_callback{false}, release{false}, finished{false};
  struct Ctx {
    std::atomic<bool>* in;
    std::atomic<bool>* release;
    std::atomic<bool>* finished;
  } ctx{&in_callback, &release, &finished};
  auto callback = [](const char*, int32_t, const RefPtr<IConfig>&, const RefPtr<IConfig>&,
                     void* c) {
    auto* x = static_cast<Ctx*>(c);
    x->in->store(true);
    while (!x->release->load()) std::this_thread::yield();
    x->finished->store(true);
  };
  // The real 100 ms period, so the callback has time to finish within the wait.
  RefPtr<ConfigServiceImpl> service(new ConfigServiceImpl());
  int32_t id = service->AddListener("n", callback, &ctx);
  std::thread publisher([&] { service->SetConfig("n", MakeConfig({})); });
  while (!in_callback.load()) std::this_thread::yield();
  std::thread releaser([&] {
    // Release comes 150 ms after the callback is known to be spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    release.store(true);
  });
  // RemoveListener blocks on the main thread while the callback runs. It must return true, and
  // only after `finished` was set.
  EXPECT_TRUE(service->RemoveListener("n", id));
  EXPECT_TRUE(finished.load()) << "removal returned only after the callback had returned";
  publisher.join();
  releaser.join();
}

TEST_F(ConfigServiceTest, ConcurrentPublishersAndReadersKeepConsistentSnapshots) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Three publishers set 2000 configs each, every one with a distinct v value.
        service_->SetConfig("shared", MakeConfig({{"v", std::to_string(t * 10000 + i)}}));
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      RefPtr<IConfig> c = service_->GetConfig("shared");
      if (c) {
        // Any non-null snapshot must still hold v.
        EXPECT_TRUE(c->HasKey("v"));
      }
    }
  });
  // Publishers are joined before stop is set, so the reader runs through the whole publishing
  // phase.
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop.store(true);
  threads.back().join();
}

// RegisterConfigService against a registry of the test's own.
TEST(RegistrationFunctionTest, RegisteringTwiceLeavesTheFirstService) {
  zvt::ServiceRegistry registry;
  ASSERT_TRUE(RegisterConfigService(&registry));
  RefPtr<IService> first = registry.GetService("config_service");
  ASSERT_TRUE(first);
  EXPECT_STREQ(first->GetName(), "config_service");
  ASSERT_TRUE(RegisterConfigService(&registry));
  EXPECT_EQ(registry.GetService("config_service").get(), first.get());
  // The test registry is separate, so the process-wide provider still has no config service.
  EXPECT_FALSE(GetServiceProvider()->GetService("config_service"))
      << "nothing reached the process-wide registry";
}

}  // namespace
