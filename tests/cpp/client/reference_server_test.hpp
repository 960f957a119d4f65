// A test suite against the reference server: one server per suite, its CA
// trusted through SSL_CERT_FILE, faults reset and a fresh connection pool
// for every test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "client_lib/pool/connection_pool.hpp"
#include "interop/devserver.hpp"
#include "support/scoped_env.hpp"

namespace vorn::client {

class ReferenceServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = testing::DevServer::start().release();
    trust_ = new test::ScopedEnv("SSL_CERT_FILE", &server_->ca_file());
  }
  static void TearDownTestSuite() {
    delete trust_;
    trust_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->admin("POST", "/reset");
    auto created = ConnectionPool::create();
    ASSERT_TRUE(created);
    pool_ = *created;
  }
  void TearDown() override { pool_->shutdown(); }

  inline static testing::DevServer* server_ = nullptr;
  inline static test::ScopedEnv* trust_ = nullptr;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace vorn::client
