// The settings of the AMQP back end: the `mq.rabbit` section (keys.cpp).
//
// A plain record, filled once by the settings loader before anything runs
// and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace rowcast::mq {

struct RabbitMQConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;  // empty: the broker's default virtual host "/"
  // Used when a request context names no exchange / queue.
  std::string Exchange;
  std::string Queue;
  // Publishes kept in memory while the connection is re-established (key
  // mq.rabbit.bufferSize); the oldest go first when it is full. 0 keeps none.
  std::uint64_t BufferSize = 100000;
  // Publisher confirms (key mq.rabbit.confirm): a publish returns once the
  // broker has taken the message.
  bool Confirm = false;

  // The broker address, "amqp://<Username>:******@<Host>:<Port>/<VHost>", for
  // display: the password is always masked, and the connection itself never
  // goes through this text (user name and password go to the login as they
  // are).
  std::string Url() const {
    return "amqp://" + Username + ":******@" + Host + ":" + std::to_string(Port) + "/" + VHost;
  }
};

}  // namespace rowcast::mq
