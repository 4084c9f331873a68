// Test main shared by every test binary: a test that leaves a kernel bug report behind (a sleep
// in atomic context, a lock misuse, a lock-order inversion, a cache destroyed with live objects)
// fails.
#include <gtest/gtest.h>

#include <sim/bugs.h>
#include <sim/lockdep.h>

namespace {

// End events run in reverse order of registration, so this listener, appended after the
// default printer, adds its failure before the printer reports the test.
class KernelBugListener : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    sim::take_bug_reports();
    sim::lockdep::reset();  // each test learns its own lock order
  }
  void OnTestEnd(const testing::TestInfo&) override {
    for (auto& bug : sim::take_bug_reports())
      ADD_FAILURE() << "kernel " << bug.kind << ": " << bug.text;
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new KernelBugListener);
  return RUN_ALL_TESTS();
}
