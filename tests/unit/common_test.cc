// Unit tests of the shared helpers: json-c members, the deadline heap and its arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "common/deadline_heap.h"
#include "common/json.h"

namespace {

json_ptr parse(const char* text) { return json_ptr(json_tokener_parse(text)); }

TEST(JsonMember, NullAndWrongTypesReadAsMissing) {
  constexpr std::nullopt_t any = std::nullopt;  // the form without a type
  struct {
    const char* what;
    const char* doc;
    std::optional<json_type> type;
    const char* want;  // plain JSON of the member, or null for none
  } cases[] = {
      {"present", R"({"k":[1]})", any, "[1]"},
      {"missing", R"({"j":1})", any, nullptr},
      {"JSON null is missing", R"({"k":null})", any, nullptr},
      {"not an object", R"([{"k":1}])", any, nullptr},
      {"of the type asked for", R"({"k":"s"})", json_type_string, R"("s")"},
      {"of another type", R"({"k":"s"})", json_type_object, nullptr},
      {"JSON null is no object either", R"({"k":null})", json_type_object, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    json_ptr doc = parse(tc.doc);
    ASSERT_NE(doc, nullptr);
    json_object* got =
        tc.type ? json_member(doc.get(), "k", *tc.type) : json_member(doc.get(), "k");
    if (tc.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(json_object_to_json_string_ext(got, JSON_C_TO_STRING_PLAIN), tc.want);
    }
  }
  EXPECT_EQ(json_member(nullptr, "k"), nullptr);
}

TEST(JsonAdd, TakesTheValueOrLeavesTheMemberOut) {
  json_ptr o(json_object_new_object());
  ASSERT_NE(o, nullptr);
  json_ptr value(json_object_new_int(7));
  json_object* added = value.get();
  EXPECT_TRUE(json_add(o.get(), "n", std::move(value)));
  EXPECT_EQ(json_member(o.get(), "n"), added);  // the object holds the one reference now
  // A null value is a failed allocation: no member, not a JSON null one.
  EXPECT_FALSE(json_add(o.get(), "k", nullptr));
  EXPECT_FALSE(json_object_object_get_ex(o.get(), "k", nullptr));
  EXPECT_STREQ(json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN), R"({"n":7})");
}

}  // namespace

// -- the deadline heap and the timer arithmetic ------------------------------------------------

namespace {

struct timed {
  int id = 0;
  deadline_slot timer;
};

// Pops every record in due order, checking each one's place on the way.
std::vector<int> drain(deadline_heap<timed>& heap) {
  std::vector<int> order;
  while (timed* t = heap.top()) {
    EXPECT_EQ(t->timer.pos, 0);
    order.push_back(t->id);
    heap.cancel(t);
    EXPECT_EQ(t->timer.pos, -1);
    EXPECT_EQ(t->timer.kind, 0);
  }
  return order;
}

TEST(DeadlineHeap, GivesRecordsInDueOrderAfterMovesAndCancels) {
  // Random schedules, moves and cancels against a sorted list of what should remain.
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    timed records[40];
    timed* storage[40];
    deadline_heap<timed> heap(storage, 40);
    std::vector<std::pair<std::int64_t, int>> want;  // (due, id) of the records in the heap
    for (int step = 0; step < 200; ++step) {
      timed& t = records[rng() % 40];
      t.id = static_cast<int>(&t - records);
      auto it = std::find_if(want.begin(), want.end(), [&](auto& w) { return w.second == t.id; });
      if (rng() % 3 == 0) {
        heap.cancel(&t);  // in the heap or not
        if (it != want.end()) want.erase(it);
        continue;
      }
      const std::int64_t due = static_cast<std::int64_t>(rng() % 1000) * 40 + t.id;  // distinct
      ASSERT_TRUE(heap.schedule(&t, due, 2));
      EXPECT_EQ(t.timer.kind, 2);
      if (it != want.end())
        it->first = due;
      else
        want.emplace_back(due, t.id);
    }
    ASSERT_EQ(heap.size(), static_cast<int>(want.size()));
    std::sort(want.begin(), want.end());
    std::vector<int> ids;
    for (auto& w : want) ids.push_back(w.second);
    EXPECT_EQ(drain(heap), ids);
  }
}

TEST(DeadlineHeap, RefusesARecordWhenFullButStillMovesOnesInIt) {
  timed a{1, {}}, b{2, {}}, c{3, {}};
  timed* storage[2];
  deadline_heap<timed> heap(storage, 2);
  EXPECT_TRUE(heap.schedule(&a, 50, 1));
  EXPECT_TRUE(heap.schedule(&b, 40, 1));
  EXPECT_FALSE(heap.schedule(&c, 10, 1));
  EXPECT_EQ(c.timer.pos, -1);
  EXPECT_TRUE(heap.schedule(&a, 30, 3));  // moved, not added twice
  EXPECT_EQ(heap.top(), &a);
  EXPECT_EQ(drain(heap), (std::vector<int>{1, 2}));
}

TEST(DeadlineTimes, WaitEndsWhenDueAndLimitsLeaveTheRest) {
  struct {
    const char* what;
    int wait_ms;
    std::int64_t due, now;
    int want;
  } waits[] = {
      {"no other bound", -1, 1500, 1000, 500},
      {"the other bound is sooner", 200, 1500, 1000, 200},
      {"the deadline is sooner", 900, 1500, 1000, 500},
      {"already due", -1, 900, 1000, 0},
      {"due now", 300, 1000, 1000, 0},
      {"far away stays an int", -1, std::int64_t{1} << 40, 0, 0x7fffffff},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ(wait_until_due(w.wait_ms, w.due, w.now), w.want);
  }
  EXPECT_EQ(limit_left_ms(1000, 5000, 5000), 1000);  // just arrived
  EXPECT_EQ(limit_left_ms(1000, 5000, 5600), 400);   // waited 600 ms in the queue
  EXPECT_EQ(limit_left_ms(1000, 5000, 6000), 0);     // ran out exactly
  EXPECT_EQ(limit_left_ms(1000, 5000, 9000), 0);     // long past
}

}  // namespace
