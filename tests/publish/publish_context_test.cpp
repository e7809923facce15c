// The request context each publishing operation hands the queue, seen
// through a queue that records its calls: a deadline of mq.timeout on a fresh
// context for points, alarms and recoveries (whatever the caller's context
// says), released when the operation returns; none for driver log lines. The
// queue's own error comes back unchanged.
#include <gtest/gtest.h>

#include "sdk/host/host.h"
#include "sdk/host/settings.h"
#include "sdk/mq/mq.h"
#include "publish_test_support.h"

namespace rowcast::host {
namespace {

using testing::RecordingQueue;
using Call = RecordingQueue::Call;

class PublishContextTest : public ::testing::Test {
 protected:
  static Config Settings() {
    Config c;
    c.Project = "p1";
    c.MQ.Timeout = std::chrono::seconds(7);
    return c;
  }

  entity::Point Sample() {
    entity::Point p;
    p.Table = "t1";
    p.ID = "d1";
    entity::Field f;
    f.Tag.ID = "v";
    f.Value = Value(1.5);
    p.Fields = std::vector{f};
    return p;
  }
  entity::Warn Alarm() {
    entity::Warn w;
    w.TableId = "t1";
    w.TableDataId = "d1";
    return w;
  }
  entity::WarnRecovery Recovery() {
    entity::WarnRecovery r;
    r.ID = std::vector<std::string>{"w1"};
    return r;
  }

  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  Host host_{Settings(), queue_, nullptr};
};

TEST_F(PublishContextTest, PointsAlarmsAndRecoveriesRunUnderTheirOwnDeadline) {
  // The caller has given up already: cancelled, and its deadline has passed.
  auto [cancelled, cancel] = Context().WithTimeout(std::chrono::milliseconds(1));
  cancel();
  ASSERT_FALSE(cancelled.Err());

  const auto before = Clock::now();
  ASSERT_TRUE(host_.WritePoints(cancelled, Sample()));
  ASSERT_TRUE(host_.WriteWarning(cancelled, Alarm()));
  ASSERT_TRUE(host_.WriteWarningRecovery(cancelled, "t1", "d1", Recovery()));
  const auto after = Clock::now();

  const std::vector<Call> calls = queue_->calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::string> topics[] = {
      {"data", "p1", "t1", "d1"}, {"warningStorage", "p1", "t1", "d1"}, {"warningUpdate", "p1", "t1", "d1"}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].parts, topics[i]);
    EXPECT_TRUE(calls[i].err_during_call) << calls[i].err_during_call.error().text();
    ASSERT_TRUE(calls[i].deadline.has_value());
    EXPECT_GE(*calls[i].deadline, before + std::chrono::seconds(7));
    EXPECT_LE(*calls[i].deadline, after + std::chrono::seconds(7));
    // Released when the operation returned.
    ASSERT_FALSE(calls[i].ctx.Err());
    EXPECT_EQ(calls[i].ctx.Err().error().text(), kContextCanceled);
  }
}

TEST_F(PublishContextTest, DriverLogLinesHaveNoDeadline) {
  host_.LogWarn("t1", "d1", Value("x"));
  host_.Log("abc", Value("x"));
  const std::vector<Call> calls = queue_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].parts, (std::vector<std::string>{"logs", "p1", "warn", "t1", "d1"}));
  EXPECT_EQ(calls[1].parts, (std::vector<std::string>{"logs", "abc"}));
  for (const Call& c : calls) {
    EXPECT_FALSE(c.deadline.has_value());
    EXPECT_TRUE(c.ctx.Err());
  }
}

TEST_F(PublishContextTest, TheQueuesErrorIsReturnedUnchanged) {
  queue_->FailFromNowOn();
  Status point = host_.WritePoints(Context(), Sample());
  Status alarm = host_.WriteWarning(Context(), Alarm());
  Status recovery = host_.WriteWarningRecovery(Context(), "t1", "d1", Recovery());
  for (const Status* s : {&point, &alarm, &recovery}) {
    ASSERT_FALSE(*s);
    EXPECT_EQ(s->error().text(), "broker gone");
  }
  host_.LogError("t1", "d1", Value("x"));  // dropped without a word
  EXPECT_EQ(queue_->calls().size(), 4u);
}

TEST(PublishWithoutQueueTest, FailsClearlyInsteadOfCrashing) {
  Host host({}, nullptr, nullptr);
  entity::Warn w;
  w.TableId = "t1";
  w.TableDataId = "d1";
  EXPECT_EQ(host.WriteWarning(Context(), w).error().text(), "消息队列尚未接入");
  host.LogInfo("t1", "d1", Value("x"));
}

}  // namespace
}  // namespace rowcast::host
