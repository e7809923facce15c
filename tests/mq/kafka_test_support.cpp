/*
 * Runs a kafka-sim process and talks to it through plain librdkafka clients, independent of the
 * queue under test. KafkaSim takes the bootstrap address from the first line of the process's
 * output and steers the brokers by signals, waiting for a report on its error output each time.
 * The other helpers use that address to read a topic directly, query offsets or produce a message.
 * Failures are thrown as std::runtime_error, except that a read which runs out of time returns
 * what it has.
 */
#include "kafka_test_support.h"

#include <librdkafka/rdkafka.h>
#include <signal.h>

#include <stdexcept>
#include <thread>

#include "wait_until.h"

namespace rowcast::mq::testing {
namespace {

void Set(rd_kafka_conf_t* conf, const char* name, const std::string& value) {
  char error[512];
  if (rd_kafka_conf_set(conf, name, value.c_str(), error, sizeof error) != RD_KAFKA_CONF_OK) {
    throw std::runtime_error(error);
  }
}

// On success rd_kafka_new takes ownership of `conf`, so the callers do not destroy it.
rd_kafka_t* NewClient(rd_kafka_type_t type, rd_kafka_conf_t* conf) {
  char error[512];
  rd_kafka_t* rk = rd_kafka_new(type, conf, error, sizeof error);
  if (rk == nullptr) throw std::runtime_error(error);
  return rk;
}

}  // namespace

KafkaSim::KafkaSim(int brokers, int partitions, std::vector<std::string> topics) {
  std::vector<std::string> argv{rowcast::testing::BuildDir() + "/tools/kafka-sim", "--brokers",
                                std::to_string(brokers), "--partitions", std::to_string(partitions)};
  for (const std::string& t : topics) {
    argv.push_back("--topic");
    argv.push_back(t);
  }
  process_ = std::make_unique<rowcast::testing::ChildProcess>(argv);
  if (!process_->WaitForOutput("\n", 10s)) throw std::runtime_error("kafka-sim did not start: " + process_->err());
  const std::string& out = process_->out();
  bootstrap_ = out.substr(0, out.find('\n'));
}

KafkaConfig KafkaSim::Config(std::string group) const {
  KafkaConfig c;
  std::string rest = bootstrap_;
  // Splits at the commas: "a:1,b:2,c:3" yields two entries in the loop, and the rest, "c:3", is
  // added after it.
  for (std::size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1)) {
    c.Brokers.push_back(rest.substr(0, comma));
  }
  c.Brokers.push_back(rest);
  c.GroupID = std::move(group);
  return c;
}

void KafkaSim::BrokersDown() { Send(SIGUSR1, "kafka-sim: brokers down"); }
void KafkaSim::FirstBrokerDown() { Send(SIGHUP, "kafka-sim: broker 1 down"); }
void KafkaSim::BrokersUp() { Send(SIGUSR2, "kafka-sim: brokers up"); }

void KafkaSim::Send(int signal, const std::string& report) {
  auto reports = [&] {
    const std::string& err = process_->err();
    std::size_t n = 0;
    for (std::size_t at = err.find(report); at != std::string::npos; at = err.find(report, at + 1)) ++n;
    return n;
  };
  // The error output accumulates, so an earlier outage may have left the same line there. Counting
  // before the signal makes the wait end only at a new report.
  const std::size_t before = reports();
  process_->Signal(signal);
  if (!rowcast::testing::WaitUntil([&] { return reports() != before; }, 20s))
    throw std::runtime_error("kafka-sim did not report: " + report);
}

RawKafkaReader::RawKafkaReader(const std::string& bootstrap, const std::string& topic, int partitions) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  Set(conf, "bootstrap.servers", bootstrap);
  Set(conf, "group.id", "raw-reader");  // required by the consumer API; no group is joined (assign)
  Set(conf, "enable.auto.commit", "false");
  rk_ = NewClient(RD_KAFKA_CONSUMER, conf);
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) {
    // Without a starting offset the consumer would use its default, the end of the partition, and
    // skip what was published before.
    rd_kafka_topic_partition_list_add(list, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_assign(rk_, list);
  rd_kafka_topic_partition_list_destroy(list);
}

RawKafkaReader::~RawKafkaReader() {
  rd_kafka_consumer_close(rk_);
  rd_kafka_destroy(rk_);
}

std::vector<KafkaRecord> RawKafkaReader::Read(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // records_ lasts between calls, so `count` is a running total: Read(12) after Read(6) waits for
  // six more and returns all twelve. At the deadline the result may be shorter, so callers check
  // its size.
  while (records_.size() < count && std::chrono::steady_clock::now() < deadline) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk_, 100);
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Key and payload belong to the message, so they are copied before it is destroyed. has_key
      // tells an absent key from an empty one.
      records_.push_back(KafkaRecord{
          m->partition, m->key != nullptr,
          m->key != nullptr ? std::string(static_cast<const char*>(m->key), m->key_len) : "",
          std::string(static_cast<const char*>(m->payload), m->len)});
    }
    rd_kafka_message_destroy(m);
  }
  return records_;
}

std::int64_t CommittedOffset(const std::string& bootstrap, const std::string& group, const std::string& topic,
                             std::int32_t partition) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  Set(conf, "bootstrap.servers", bootstrap);
  Set(conf, "group.id", group);  // asks the group's coordinator; never joins
  rd_kafka_t* rk = NewClient(RD_KAFKA_CONSUMER, conf);
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), partition);
  rd_kafka_resp_err_t err = rd_kafka_committed(rk, list, 10000);
  // The offset is read before the list is freed, and the error is thrown only after everything is
  // released.
  const std::int64_t offset = list->elems[0].offset;
  rd_kafka_topic_partition_list_destroy(list);
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error(rd_kafka_err2str(err));
  return offset;
}

std::int64_t EndOffset(const std::string& bootstrap, const std::string& topic, std::int32_t partition) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  Set(conf, "bootstrap.servers", bootstrap);
  rd_kafka_t* rk = NewClient(RD_KAFKA_PRODUCER, conf);
  std::int64_t low = 0, high = 0;
  rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(rk, topic.c_str(), partition, &low, &high, 10000);
  rd_kafka_destroy(rk);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error(rd_kafka_err2str(err));
  // The high watermark is one past the last message, so it equals the number of messages ever
  // written if the partition began at 0 and offsets have no gaps.
  return high;
}

void ProduceWithoutKey(const std::string& bootstrap, const std::string& topic, const std::string& value) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  Set(conf, "bootstrap.servers", bootstrap);
  rd_kafka_t* rk = NewClient(RD_KAFKA_PRODUCER, conf);
  // No key is passed, so the record's key is null. With the copy flag librdkafka takes its own
  // copy of the value, which need not outlive the call.
  rd_kafka_resp_err_t err =
      rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
  // producev only queues the message; destroying the producer without the flush could discard it.
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) err = rd_kafka_flush(rk, 10000);
  rd_kafka_destroy(rk);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) throw std::runtime_error(rd_kafka_err2str(err));
}

}  // namespace rowcast::mq::testing
