// Test main shared by every test binary: a test that leaves a kernel bug report behind (a sleep
// in atomic context, a lock misuse, a lock-order inversion, a cache destroyed with live objects)
// fails, and so does a test that leaves a kernel object behind once its fixture is gone.
#include <gtest/gtest.h>

#include <sim/bugs.h>
#include <sim/lockdep.h>
#include <sim/memory.h>

namespace {

// End events run in reverse order of registration, so this listener, appended after the
// default printer, adds its failure before the printer reports the test.
class KernelBugListener : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    sim::take_bug_reports();
    sim::lockdep::reset();  // each test learns its own lock order
    before_ = sim::memory::snapshot();
  }
  // Runs after the fixture's destructor: everything the test built must be torn down by then.
  void OnTestEnd(const testing::TestInfo&) override {
    for (auto& bug : sim::take_bug_reports())
      ADD_FAILURE() << "kernel " << bug.kind << ": " << bug.text;
    const std::string leaks = sim::memory::leaks_since(before_);
    if (!leaks.empty()) ADD_FAILURE() << "kernel objects left behind: " << leaks;
  }

  sim::memory::Snapshot before_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new KernelBugListener);
  return RUN_ALL_TESTS();
}
