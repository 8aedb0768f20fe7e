// The PostgreSQL store against a real server: PROXYHELPER_TEST_POSTGRES
// names it (a libpq conninfo; scripts/ci-postgres.sh starts a private
// cluster and sets it). Without it every test here is skipped. Each test
// works in a schema of its own, dropped afterwards, so tests may run at once.
#include <gtest/gtest.h>

#if PROXYHELPER_DEVSERVER_POSTGRES

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devserver/DevserverTestUtil.h"
#include "tools/devserver/ResultCodes.h"
#include "tools/devserver/store/PostgresStore.h"
#include "tools/devserver/store/Schema.h"
#include "tools/devserver/store/Store.h"

namespace {

using devserver::Store;
using devserver::StoreStatus;

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

std::string ServerConninfo() {
  const char* conninfo = std::getenv("PROXYHELPER_TEST_POSTGRES");
  return conninfo != nullptr ? conninfo : "";
}

// `conninfo` with `schema` first on the search path, in either syntax.
std::string WithSearchPath(const std::string& conninfo, const std::string& schema) {
  if (conninfo.rfind("postgres", 0) == 0 && conninfo.find("://") != std::string::npos) {
    return conninfo + (conninfo.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema;
  }
  return conninfo + " options='-csearch_path=" + schema + "'";
}

class PostgresStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    const std::string server = ServerConninfo();
    if (server.empty()) GTEST_SKIP() << "PROXYHELPER_TEST_POSTGRES is not set";
    admin_.reset(PQconnectdb(server.c_str()));
    ASSERT_EQ(PQstatus(admin_.get()), CONNECTION_OK) << PQerrorMessage(admin_.get());
    PQsetNoticeProcessor(
        admin_.get(), [](void*, const char*) {}, nullptr);
    std::random_device random;
    schema_ = "phtest_" + std::to_string(random()) + "_" + std::to_string(random());
    ASSERT_EQ(Sql("CREATE SCHEMA " + schema_), "");
    conninfo_ = WithSearchPath(server, schema_);
  }
  void TearDown() override {
    if (admin_ && !schema_.empty()) Sql("DROP SCHEMA " + schema_ + " CASCADE");
  }

  // Runs `sql` in the test's schema; the first column of the first row, or
  // "" (also for a command); "error: ..." when it failed.
  std::string Sql(const std::string& sql) {
    Result result(PQexec(admin_.get(), (schema_.empty() || sql.rfind("CREATE SCHEMA", 0) == 0
                                            ? sql
                                            : "SET search_path TO " + schema_ + "; " + sql)
                                           .c_str()));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_TUPLES_OK) return PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
    if (status == PGRES_COMMAND_OK) return "";
    return std::string("error: ") + PQresultErrorMessage(result.get());
  }

  std::unique_ptr<Store> Open() {
    std::string error;
    std::unique_ptr<Store> store = devserver::OpenPostgresStore(conninfo_, &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }

  static devserver::SeedData Seed() {
    devserver::SeedData seed;
    devserver::Account alice;
    alice.username = "alice";
    alice.password = "a-pw";
    alice.moneyleft = 10;
    seed.accounts.push_back(alice);
    seed.cards.push_back({"C1", "p1", 50});
    seed.pools["101"].push_back({"d101", "p101"});
    return seed;
  }

  Connection admin_;
  std::string schema_;
  std::string conninfo_;
};

TEST_F(PostgresStoreTest, MigratesOnceAndRecordsTheVersion) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_NE(Open(), nullptr);  // a second open finds the schema current
  const std::string latest = std::to_string(devserver::LatestStoreVersion());
  EXPECT_EQ(Sql("SELECT MAX(version) FROM schema_version"), latest);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM schema_version"), std::to_string(devserver::StoreMigrations().size()));
}

TEST_F(PostgresStoreTest, InstancesOpeningAFreshDatabaseAtOnceBothStart) {
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      std::string error;
      if (devserver::OpenPostgresStore(conninfo_, &error) != nullptr) ++opened;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), 4);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM schema_version"), std::to_string(devserver::StoreMigrations().size()));
}

TEST_F(PostgresStoreTest, RefusesADatabaseOfANewerBuild) {
  ASSERT_NE(Open(), nullptr);
  ASSERT_EQ(Sql("INSERT INTO schema_version (version) VALUES (" +
                std::to_string(devserver::LatestStoreVersion() + 1) + ")"),
            "");
  std::string error;
  EXPECT_EQ(devserver::OpenPostgresStore(conninfo_, &error), nullptr);
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// Needs no server: runs wherever the store is built.
TEST(PostgresStoreOpenTest, AnUnreachableServerFailsWithoutShowingThePassword) {
  std::string error;
  // Port 1 on loopback: nothing listens there.
  EXPECT_EQ(devserver::OpenPostgresStore("postgresql://u:hidden-pw@127.0.0.1:1/db?connect_timeout=5", &error),
            nullptr);
  EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
  EXPECT_EQ(error.find("hidden-pw"), std::string::npos) << error;
}

TEST_F(PostgresStoreTest, StateOutlivesTheInstance) {
  {
    std::unique_ptr<Store> store = Open();
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->ImportSeed(Seed(), nullptr), StoreStatus::kOk);
    int balance = 0;
    ASSERT_EQ(store->RedeemCard("alice", "C1", "p1", 100, &balance, nullptr), StoreStatus::kOk);
    ASSERT_EQ(balance, 60);
  }
  std::unique_ptr<Store> store = Open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->ImportSeed(Seed(), nullptr), StoreStatus::kConflict);
  devserver::Account alice;
  ASSERT_EQ(store->FindAccount("alice", &alice, nullptr), StoreStatus::kOk);
  EXPECT_EQ(alice.moneyleft, 60);
  int balance = 0;
  EXPECT_EQ(store->RedeemCard("alice", "C1", "p1", 101, &balance, nullptr), StoreStatus::kConflict);
}

// Many callers over two instances at once; exactly `winners` get kOk and
// every other caller `losers`.
struct Race {
  const char* name;
  std::function<StoreStatus(Store*, int caller)> call;
  StoreStatus losers;
  std::function<std::string(PostgresStoreTest*)> check;  // state afterwards
  const char* expected;
};

TEST_F(PostgresStoreTest, RacesBetweenTwoInstancesHaveOneWinner) {
  constexpr int kCallers = 16;
  const Race races[] = {
      {"a card redeemed by every caller",
       [](Store* store, int) {
         int balance = 0;
         return store->RedeemCard("alice", "C1", "p1", 100, &balance, nullptr);
       },
       StoreStatus::kConflict,
       [](PostgresStoreTest* test) {
         return test->Sql("SELECT moneyleft FROM accounts WHERE username = 'alice'");
       },
       "60"},
      {"a pool of one credential",
       [](Store* store, int caller) {
         devserver::LeaseRecord lease;
         lease.token = "lease-" + std::to_string(caller);
         lease.username = "alice";
         lease.serverId = 101;
         lease.lastHandshake = 100;
         return store->AcquireLease("magic", 100, &lease, nullptr);
       },
       StoreStatus::kRefused,
       [](PostgresStoreTest* test) { return test->Sql("SELECT COUNT(*) FROM leases"); }, "1"},
      {"one user name registered by every caller",
       [](Store* store, int caller) {
         devserver::Account account;
         account.username = "carol";
         account.password = "pw-" + std::to_string(caller);
         return store->CreateAccount(account, nullptr);
       },
       StoreStatus::kConflict,
       [](PostgresStoreTest* test) {
         return test->Sql("SELECT COUNT(*) FROM accounts WHERE username = 'carol'");
       },
       "1"},
  };
  // Several rounds: one round of a lost update does not always interleave.
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds * 3; ++round) {
    const Race& race = races[round % 3];
    SCOPED_TRACE(race.name);
    ASSERT_EQ(Sql("DROP SCHEMA " + schema_ + " CASCADE; CREATE SCHEMA " + schema_), "");
    std::unique_ptr<Store> stores[] = {Open(), Open()};
    ASSERT_TRUE(stores[0] && stores[1]);
    ASSERT_EQ(stores[0]->ImportSeed(Seed(), nullptr), StoreStatus::kOk);
    ASSERT_EQ(stores[1]->OpenSession({"alice", "magic", "", 1000}, nullptr), StoreStatus::kOk);

    std::vector<StoreStatus> outcomes(kCallers, StoreStatus::kUnavailable);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int caller = 0; caller < kCallers; ++caller) {
      threads.emplace_back([&, caller] {
        ++ready;
        while (ready.load() < kCallers) std::this_thread::yield();  // start together
        outcomes[caller] = race.call(stores[caller % 2].get(), caller);
      });
    }
    for (std::thread& thread : threads) thread.join();
    int winners = 0;
    for (StoreStatus outcome : outcomes) {
      if (outcome == StoreStatus::kOk) {
        ++winners;
      } else {
        EXPECT_EQ(outcome, race.losers) << devserver::StoreStatusName(outcome);
      }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(race.check(this), race.expected);
  }
}

TEST_F(PostgresStoreTest, AReleasedCredentialGoesToTheBackOfItsPool) {
  std::unique_ptr<Store> a = Open();
  std::unique_ptr<Store> b = Open();
  ASSERT_TRUE(a && b);
  devserver::SeedData seed = Seed();
  seed.pools["101"].push_back({"d101b", "p101b"});
  ASSERT_EQ(a->ImportSeed(seed, nullptr), StoreStatus::kOk);
  ASSERT_EQ(a->OpenSession({"alice", "magic", "", 1000}, nullptr), StoreStatus::kOk);
  devserver::LeaseRecord first;
  first.token = "t1";
  first.username = "alice";
  first.serverId = 101;
  ASSERT_EQ(a->AcquireLease("magic", 100, &first, nullptr), StoreStatus::kOk);
  EXPECT_EQ(first.credential.lendusername, "d101");
  EXPECT_EQ(b->ReleaseLease("t1", "alice", nullptr), StoreStatus::kOk);
  EXPECT_EQ(b->ReleaseLease("t1", "alice", nullptr), StoreStatus::kNotFound);
  devserver::LeaseRecord second = first;
  second.token = "t2";
  ASSERT_EQ(b->AcquireLease("magic", 100, &second, nullptr), StoreStatus::kOk);
  EXPECT_EQ(second.credential.lendusername, "d101b");
  EXPECT_EQ(second.pool, "101");
}

// The service itself on PostgreSQL: two instances in one process sharing
// the database, as SharedStoreTest runs them on one SQLite file.
class PostgresServiceTest : public PostgresStoreTest {
 public:
  PostgresServiceTest() { devserver_test::InstallClientKeys(devserver_test::TestKeys()); }

  std::unique_ptr<devserver::AccountService> Instance(
      const devserver::SeedData& seed = devserver_test::TestSeed()) {
    devserver::ServiceOptions options;
    options.store = conninfo_;
    options.keys = devserver_test::TestKeys();
    options.clock = [this] { return now_.load(); };
    std::string error;
    auto service = devserver::AccountService::Open(seed, options, &error);
    EXPECT_NE(service, nullptr) << error;
    return service;
  }

  // The request as the client sends it, the reply as it reads it.
  static devserver_test::ClientView Call(devserver::AccountService& service, const std::string& script,
                                         const devserver_test::Fields& fields) {
    const char letter = script == "getdailupinfo.php" ? 'A' : 'Z';
    const devserver::CipherKeys keys = devserver_test::TestKeys();
    const std::string* item = keys.ForLetter(letter);
    return devserver_test::ReadAsClient(
        service
            .Handle(script,
                    devserver_test::RequestBody(devserver_test::FormText(fields), letter, item ? *item : ""))
            .body);
  }

  std::atomic<std::int64_t> now_{1700000000};
};

TEST_F(PostgresServiceTest, OneAccountAcrossTwoInstances) {
  std::unique_ptr<devserver::AccountService> instances[] = {Instance(), Instance()};
  ASSERT_TRUE(instances[0] && instances[1]);
  struct Step {
    int instance;
    const char* script;
    devserver_test::Fields fields;  // "$name": what an earlier step captured
    int result;
    const char* capture;
  };
  const devserver_test::Fields session = {{"username", "carol"}, {"magic", "$magic"}};
  const auto with = [&session](devserver_test::Fields extra) {
    extra.insert(session.begin(), session.end());
    return extra;
  };
  const Step steps[] = {
      {0, "register.php", {{"username", "carol"}, {"password", "c-pw"}}, 0, nullptr},
      {1,
       "register.php",
       {{"username", "carol"}, {"password", "x"}},
       devserver::kResultDuplicateAccount,
       nullptr},
      {1, "loginin.php", {{"username", "carol"}, {"password", "c-pw"}, {"mid", "m1"}}, 0, "magic"},
      {0, "getdailupinfo.php", with({{"vpnserverid", "101"}}), 0, "dailsession"},
      {1, "verification.php",
       with({{"dailsession", "$dailsession"}, {"lendusername", "d101"}, {"vpnserverid", "101"}}), 0, nullptr},
      {0, "releasedialupinfo.php", with({{"dailsession", "$dailsession"}, {"result", "0"}}), 0, nullptr},
      {1, "releasedialupinfo.php", with({{"dailsession", "$dailsession"}, {"result", "0"}}),
       devserver::kResultBadLease, nullptr},
      {1, "logout.php", session, 0, nullptr},
      {0, "getuserinfo.php", session, devserver::kResultBadSession, nullptr},
  };
  std::map<std::string, std::string> captured;
  for (const Step& step : steps) {
    devserver_test::Fields fields = step.fields;
    for (auto& field : fields) {
      if (!field.second.empty() && field.second[0] == '$') field.second = captured[field.second.substr(1)];
    }
    SCOPED_TRACE(std::string(step.script) + " on instance " + std::to_string(step.instance));
    const devserver_test::ClientView view = Call(*instances[step.instance], step.script, fields);
    ASSERT_EQ(view.Result(), step.result) << view.Item("", "errdesc");
    if (step.capture != nullptr) captured[step.capture] = view.Item("", step.capture);
  }
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM leases"), "0");
}

TEST_F(PostgresServiceTest, RestartKeepsAccountBalanceAndUsedCard) {
  const devserver_test::Fields recharge = {
      {"username", "dave"}, {"password", "d-pw"}, {"cardno", "C1"}, {"cardpw", "p1"}};
  {
    auto first = Instance();
    ASSERT_TRUE(first);
    ASSERT_EQ(Call(*first, "register.php", {{"username", "dave"}, {"password", "d-pw"}}).Result(), 0);
    ASSERT_EQ(Call(*first, "recharge.php", recharge).Item("", "moneyleft"), "55");
  }
  auto second = Instance();
  ASSERT_TRUE(second);
  EXPECT_EQ(Call(*second, "recharge.php", recharge).Result(), devserver::kResultBadCard);
  const devserver_test::ClientView signedIn =
      Call(*second, "loginin.php", {{"username", "dave"}, {"password", "d-pw"}});
  ASSERT_EQ(signedIn.Result(), 0);
  EXPECT_EQ(Call(*second, "getuserinfo.php", {{"username", "dave"}, {"magic", signedIn.Item("", "magic")}})
                .Item("userinfo", "moneyleft"),
            "55");
}

// Callers split over two instances at once: one wins, the rest get
// `loserResult`.
TEST_F(PostgresServiceTest, RacesThroughTwoInstancesHaveOneWinner) {
  struct Race {
    const char* name;
    int callers;
    const char* script;
    bool signedIn;  // add alice's session to the fields
    devserver_test::Fields fields;
    int loserResult;
    const char* checkSql;
    const char* expected;
  };
  const Race races[] = {
      {"one card, 16 clients",
       16,
       "recharge.php",
       false,
       {{"username", "alice"}, {"password", "a-pw"}, {"cardno", "C1"}, {"cardpw", "p1"}},
       devserver::kResultBadCard,
       "SELECT moneyleft FROM accounts WHERE username = 'alice'",
       "60"},
      {"a pool of one credential",
       8,
       "getdailupinfo.php",
       true,
       {{"vpnserverid", "101"}},
       devserver::kResultNoCredentials,
       "SELECT COUNT(*) FROM leases",
       "1"},
  };
  devserver::SeedData seed = devserver_test::TestSeed();
  seed.pools.erase(devserver::kSharedPool);  // d101 alone
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    ASSERT_EQ(Sql("DROP SCHEMA " + schema_ + " CASCADE; CREATE SCHEMA " + schema_), "");
    std::unique_ptr<devserver::AccountService> instances[] = {Instance(seed), Instance(seed)};
    ASSERT_TRUE(instances[0] && instances[1]);
    devserver_test::Fields fields = race.fields;
    if (race.signedIn) {
      const devserver_test::ClientView view =
          Call(*instances[0], "loginin.php", {{"username", "alice"}, {"password", "a-pw"}});
      ASSERT_EQ(view.Result(), 0);
      fields.insert({{"username", "alice"}, {"magic", view.Item("", "magic")}});
    }
    std::vector<int> results(race.callers, -1);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < race.callers; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < race.callers) std::this_thread::yield();
        results[i] = Call(*instances[i % 2], race.script, fields).Result();
      });
    }
    for (std::thread& thread : threads) thread.join();
    int winners = 0;
    for (int result : results) {
      if (result == 0) {
        ++winners;
      } else {
        EXPECT_EQ(result, race.loserResult);
      }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(Sql(race.checkSql), race.expected);
  }
}

}  // namespace

#else

TEST(PostgresStoreTest, NotBuilt) { GTEST_SKIP() << "built without PROXYHELPER_DEVSERVER_POSTGRES"; }

#endif
