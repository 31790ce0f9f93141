/*
 * Checks two things: how smart_ptr keeps the count stored inside a ref_counted_object, and how
 * component and ipc objects link themselves into lists when constructed. The pointer tests read
 * refCount directly and watch an external deletion counter, so both an early and a missed delete
 * show up. The list tests use four static objects at the end, whose definition order is what they
 * assert.
 */
#include "core/object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

using namespace pressbridge;

namespace {

// The counter lives outside the object, so it can still be read after the delete. It must outlive
// the object, which is why each test declares its int before the pointers.
struct counted : ref_counted_object {
  explicit counted(int* deletions) : deletions(deletions) {}
  ~counted() override { ++*deletions; }
  int* deletions;
};

struct derived : counted {
  using counted::counted;
};

}  // namespace

TEST(smart_ptr, lastPointerDeletesExactlyOnce) {
  int deletions = 0;
  counted* object = new counted(&deletions);
  // A new object starts at 0, not 1: the first smart_ptr supplies the first reference.
  EXPECT_EQ(object->refCount.load(), 0);
  {
    smart_ptr<counted> a(object);
    EXPECT_EQ(object->refCount.load(), 1);
    {
      smart_ptr<counted> b(a);
      smart_ptr<counted> c;
      c = b;
      // a, b and c each hold one reference; leaving the inner scope drops two of the three.
      EXPECT_EQ(object->refCount.load(), 3);
    }
    EXPECT_EQ(object->refCount.load(), 1);
    EXPECT_EQ(deletions, 0);
  }
  EXPECT_EQ(deletions, 1);
}

TEST(smart_ptr, assignmentToItselfKeepsTheObject) {
  int deletions = 0;
  smart_ptr<counted> a(new counted(&deletions));
  smart_ptr<counted>& alias = a;
  a = alias;
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(a->refCount.load(), 1);
  // A move that emptied its source after taking the pointer would leave a null here, since source
  // and target are the same.
  a = std::move(alias);
  EXPECT_EQ(deletions, 0);
  ASSERT_TRUE(a);
  // Another pointer to the same object, where the only reference is the
  // one being replaced.
  a = a.get();
  EXPECT_EQ(deletions, 0);
  EXPECT_EQ(a->refCount.load(), 1);
}

TEST(smart_ptr, assignmentReleasesTheOldObject) {
  int first = 0, second = 0;
  smart_ptr<counted> a(new counted(&first));
  smart_ptr<counted> b(new counted(&second));
  a = b;
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(b->refCount.load(), 2);
  a = nullptr;
  // The reassignment of a left b as the last holder, so replacing it with an empty pointer takes
  // the count from 1 to 0.
  b = smart_ptr<counted>();
  EXPECT_EQ(second, 1);
}

TEST(smart_ptr, moveHandsTheReferenceOver) {
  int deletions = 0;
  smart_ptr<counted> a(new counted(&deletions));
  smart_ptr<counted> b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b->refCount.load(), 1);
  smart_ptr<counted> c;
  c = std::move(b);
  EXPECT_FALSE(b);
  // Still 1 after two moves: the reference changes holder without being counted again.
  EXPECT_EQ(c->refCount.load(), 1);
  EXPECT_EQ(deletions, 0);
  c = smart_ptr<counted>();
  EXPECT_EQ(deletions, 1);
}

TEST(smart_ptr, convertsToItsBaseAndBack) {
  int deletions = 0;
  smart_ptr<derived> d(new derived(&deletions));
  smart_ptr<counted> base(d);
  EXPECT_EQ(base->refCount.load(), 2);
  EXPECT_TRUE(base == d);
  EXPECT_EQ(dynamic_pointer_cast<derived>(base).get(), d.get());
  smart_ptr<counted> plain(new counted(&deletions));
  EXPECT_FALSE(dynamic_pointer_cast<derived>(plain));
  plain = nullptr;
  // Only plain's object is gone; the derived one is still held by d and base.
  EXPECT_EQ(deletions, 1);
}

TEST(smart_ptr, copiesOnManyThreadsKeepTheCount) {
  int deletions = 0;
  smart_ptr<counted> shared(new counted(&deletions));
  std::vector<std::thread> threads;
  // Each closure captures shared by value and so holds a reference of its own, on top of the two
  // that every iteration takes and drops.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([shared] {
      for (int i = 0; i < 20000; ++i) {
        smart_ptr<counted> copy(shared);
        smart_ptr<counted> other;
        other = copy;
      }
    });
  // The count is exact only after the joins, once the closures' references are gone.
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->refCount.load(), 1);
  EXPECT_EQ(deletions, 0);
  shared = nullptr;
  EXPECT_EQ(deletions, 1);
}

TEST(ref_counted_object, copyStartsWithoutReferences) {
  int deletions = 0;
  smart_ptr<counted> a(new counted(&deletions));
  // This copy lives on the stack, so no smart_ptr may ever hold it: dropping the last reference
  // would delete it.
  counted copy(*a);
  EXPECT_EQ(copy.refCount.load(), 0);
  *a = copy;
  // Assignment leaves the target's count alone; taking over the copy's 0 would lose the reference
  // a holds.
  EXPECT_EQ(a->refCount.load(), 1);
}

namespace {

struct testComponent : component {
  int applicationWillInitialize() override { return needsInitialization; }
  int applicationDidInitialize() override { return needsInitialization; }
  void applicationWillTerminate() override {}
};

struct testHandler : ipc {
  explicit testHandler(const char* protocol) : protocol(protocol) {}
  // Stores 0 as well as returning it, unlike testComponent, which returns the field unchanged.
  int applicationWillInitialize() override { return needsInitialization = 0; }
  int applicationDidInitialize() override { return needsInitialization; }
  void applicationWillTerminate() override {}
  std::string name() override { return protocol; }
  bool adopt(socket&, const char*, int, socket_closed_callback) override { return false; }
  const char* protocol;
};

// Static storage, constructed in this order before main.
testComponent older;
testComponent newer;
testHandler ippHandler("ipp");
testHandler rpcHandler("jsonrpc");

}  // namespace

TEST(component, listRunsFromNewestToOldestAndStartsPending) {
  std::vector<component*> list;
  for (component* c = component::first; c; c = c->next) list.push_back(c);
  auto at = [&](component* c) { return std::find(list.begin(), list.end(), c) - list.begin(); };
  // A component missing from the list gets the index list.size(), so this stops the test before
  // the comparisons below.
  ASSERT_LT(at(&older), static_cast<long>(list.size()));
  // If rpcHandler is at index 0, the others must be at 1, 2 and 3; a component defined between
  // them would break this.
  EXPECT_EQ(at(&rpcHandler), at(&ippHandler) - 1);
  EXPECT_EQ(at(&ippHandler), at(&newer) - 1);
  EXPECT_EQ(at(&newer), at(&older) - 1);
  EXPECT_EQ(older.needsInitialization, 1);
  EXPECT_EQ(newer.needsInitialization, 1);
}

TEST(ipc, handlersAreAskedNewestFirst) {
  std::vector<std::string> names;
  for (ipc* h = ipc::firstHandler; h; h = h->nextHandler) names.push_back(h->name());
  // Compares the whole list, so another ipc handler linked into this program would fail it.
  EXPECT_EQ(names, (std::vector<std::string>{"jsonrpc", "ipp"}));
}
