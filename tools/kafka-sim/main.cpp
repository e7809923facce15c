// kafka-sim: librdkafka's mock Kafka cluster as a process of its own, so that
// tests, the demo and any Kafka client have a real Kafka protocol endpoint
// without a JVM.
//
//   kafka-sim [--brokers N] [--partitions N] [--topic NAME]...
//
// Prints the bootstrap address (host:port,host:port,...) on its first line,
// then serves until SIGTERM or SIGINT. Topics named with --topic are created
// with --partitions partitions; others are created on first use with the mock
// cluster's own default. SIGUSR1 takes every broker down (connections are
// closed and refused), SIGUSR2 brings them back up: an outage on demand.
// Partition p of each --topic is led by broker p % N + 1, so SIGHUP, which
// takes broker 1 alone down (SIGUSR2 brings it back), always hits the leader
// of partition 0.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

struct KafkaDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};

struct Options {
  int brokers = 3;
  int partitions = 3;
  std::vector<std::string> topics;
};

// Blocks the signals the main loop waits for, before any librdkafka thread
// starts (threads inherit the mask).
sigset_t BlockServedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void SetBrokersUp(rd_kafka_mock_cluster_t* cluster, int brokers, bool up) {
  for (int id = 1; id <= brokers; ++id) {
    if (up) {
      rd_kafka_mock_broker_set_up(cluster, id);
    } else {
      rd_kafka_mock_broker_set_down(cluster, id);
    }
  }
  std::fprintf(stderr, "kafka-sim: brokers %s\n", up ? "up" : "down");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"librdkafka's mock Kafka cluster as a process"};
  app.add_option("--brokers", options.brokers, "number of brokers")->check(CLI::Range(1, 64));
  app.add_option("--partitions", options.partitions, "partitions of each --topic")->check(CLI::Range(1, 1024));
  app.add_option("--topic", options.topics, "a topic to create (repeatable)");
  CLI11_PARSE(app, argc, argv);

  const sigset_t served = BlockServedSignals();

  // The mock cluster lives inside a client handle; this one is never used
  // for anything else.
  char error[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "3", error, sizeof error);
  std::unique_ptr<rd_kafka_t, KafkaDeleter> holder(rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error));
  if (!holder) {
    std::fprintf(stderr, "kafka-sim: %s\n", error);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(holder.get(), options.brokers);
  if (cluster == nullptr) {
    std::fprintf(stderr, "kafka-sim: cannot create the mock cluster\n");
    return 1;
  }
  for (const std::string& topic : options.topics) {
    int replication = options.brokers < 3 ? options.brokers : 3;
    if (rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster, topic.c_str(), options.partitions, replication);
        err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "kafka-sim: topic %s: %s\n", topic.c_str(), rd_kafka_err2str(err));
      rd_kafka_mock_cluster_destroy(cluster);
      return 1;
    }
    for (int p = 0; p < options.partitions; ++p) {
      rd_kafka_mock_partition_set_leader(cluster, topic.c_str(), p, p % options.brokers + 1);
    }
  }
  std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(cluster));
  std::fflush(stdout);

  for (;;) {
    int signal = 0;
    sigwait(&served, &signal);
    if (signal == SIGUSR1 || signal == SIGUSR2) {
      SetBrokersUp(cluster, options.brokers, signal == SIGUSR2);
      continue;
    }
    if (signal == SIGHUP) {
      rd_kafka_mock_broker_set_down(cluster, 1);
      std::fprintf(stderr, "kafka-sim: broker 1 down\n");
      continue;
    }
    break;
  }
  rd_kafka_mock_cluster_destroy(cluster);
  return 0;
}
