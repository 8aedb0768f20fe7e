// The PostgreSQL store's own cases. Its cases against a real server run
// with the SQLite file's, over one fixture: SharedStoreTest.cpp
// (SharedStoreKindTest, instantiated as "Postgres").
#include <gtest/gtest.h>

#if PROXYHELPER_DEVSERVER_POSTGRES

#include <string>

#include "tools/devserver/store/PostgresStore.h"
#include "tools/devserver/store/Store.h"

namespace {

// Needs no server: runs wherever the store is built.
TEST(PostgresStoreOpenTest, AnUnreachableServerFailsWithoutShowingThePassword) {
  std::string error;
  // Port 1 on loopback: nothing listens there.
  EXPECT_EQ(devserver::OpenPostgresStore("postgresql://u:hidden-pw@127.0.0.1:1/db?connect_timeout=5", &error),
            nullptr);
  EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
  EXPECT_EQ(error.find("hidden-pw"), std::string::npos) << error;
}

}  // namespace

#else

TEST(PostgresStoreTest, NotBuilt) { GTEST_SKIP() << "built without PROXYHELPER_DEVSERVER_POSTGRES"; }

#endif
