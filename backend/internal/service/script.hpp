#pragma once
// The script service: the one place where scripts are created, read, deleted and swept.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "errors/errors.hpp"
#include "idgen/idgen.hpp"
#include "model/script.hpp"
#include "model/time.hpp"
#include "store/store.hpp"

namespace runbolt::service {

// Create was given a runtime name outside the catalogue.
extern const Error ErrInvalidRuntime;
// GetByID found no live script with that identifier; Delete removed nothing.
extern const Error ErrNotFound;
// Every other failure is passed up as the store gave it, so store::ErrBusy (the write was
// not run in time) and store::ErrFileReplaced keep their identity up to the handlers.

struct CreateInput {
  std::string Content;
  std::string Runtime;
  std::string ExpiresIn;  // "1h", "24h", "7d" or "30d"; anything else means 24 hours
};

struct CreateResult {
  model::Script Script;    // the record as stored (AdminToken holds the digest)
  std::string AdminToken;  // the token in clear: handed out here and nowhere else
  std::string Command;     // "curl " + RawURL + " | " + runtime
  std::string RawURL;      // scheme + "://" + host + "/raw/" + id
};

// SHA-256 of the token text as 64 lowercase hex characters: the only form in which a token is
// stored or compared.
std::string TokenDigest(std::string_view token);

// The lifetime an ExpiresIn value stands for.
std::chrono::seconds LifetimeFor(std::string_view expiresIn);

// Holds no lock: its fields never change after construction and the store makes each
// statement atomic, so one service is shared by every request task and the sweeper.
class ScriptService {
 public:
  // db must outlive the service; random defaults to the system's cryptographic source.
  explicit ScriptService(store::DB& db, model::Clock clock = model::Now,
                         idgen::RandomSource* random = nullptr);

  Result<CreateResult> Create(const CreateInput& input, std::string_view scheme,
                              std::string_view host);
  // The script with that identifier whose expiry is later than now, or ErrNotFound.
  Result<model::Script> GetByID(std::string_view id);
  // Removes the script with that identifier and token (expired or not), or ErrNotFound.
  Error Delete(std::string_view id, std::string_view token);
  // Removes every script whose expiry is not later than now; the count means nothing beside an
  // error.
  Result<std::int64_t> CleanupExpired();

 private:
  store::DB* db_;
  model::Clock clock_;
  idgen::RandomSource* random_;
};

ScriptService NewScriptService(store::DB& db, model::Clock clock = model::Now,
                               idgen::RandomSource* random = nullptr);

// One sweep: CleanupExpired, then "cleanup error: <text>" or "cleaned up N expired scripts"
// (nothing when N is 0) in the process log.
void sweepOnce(ScriptService& svc);

using Sleeper = std::function<void(std::chrono::seconds)>;
// Sleeps one hour and sweeps, forever. Start it on a detached thread; it never returns unless
// sleep throws (which tests use to stop it).
void cleanupLoop(
    ScriptService& svc,
    Sleeper sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); });

}  // namespace runbolt::service
