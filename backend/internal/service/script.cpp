/*
 * Holds the business rules for scripts on top of the store. Create checks the runtime and draws an
 * id and a token from the random source. It stores only the token's digest, then returns the clear
 * token along with the raw URL and the shell command built from it. GetByID, Delete and
 * CleanupExpired each make a single store call, passing the clock's "now" or a token digest, and
 * turn "nothing found" into ErrNotFound. sweepOnce and cleanupLoop run the hourly sweep.
 */
#include "service/script.hpp"

#include <openssl/evp.h>

#include <array>

#include "ascii/ascii.hpp"
#include "config/runtime.hpp"
#include "log/log.hpp"

namespace runbolt::service {

const Error ErrInvalidRuntime = Error::New("invalid runtime");
const Error ErrNotFound = Error::New("script not found or expired");

std::string TokenDigest(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // SHA-256 yields 32 bytes, so len is 32 and the result is 64 hex characters, high nibble first.
  EVP_Digest(token.data(), token.size(), md.data(), &len, EVP_sha256(), nullptr);
  constexpr const char* kHex = ascii::kLowerHexDigits;
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

std::chrono::seconds LifetimeFor(std::string_view expiresIn) {
  using namespace std::chrono_literals;
  // For example, "7d" gives 604800 seconds.
  if (expiresIn == "1h") return 1h;
  if (expiresIn == "7d") return 7 * 24h;
  if (expiresIn == "30d") return 30 * 24h;
  return 24h;  // "24h" and every other text
}

// An empty clock falls back to model::Now, and a null random source to the system source.
ScriptService::ScriptService(store::DB& db, model::Clock clock, idgen::RandomSource* random)
    : db_(&db),
      clock_(clock ? std::move(clock) : model::Clock(model::Now)),
      random_(random ? random : &idgen::SystemSource()) {}

ScriptService NewScriptService(store::DB& db, model::Clock clock, idgen::RandomSource* random) {
  return ScriptService(db, std::move(clock), random);
}

Result<CreateResult> ScriptService::Create(const CreateInput& input, std::string_view scheme,
                                           std::string_view host) {
  if (!config::IsValidRuntime(input.Runtime)) return ErrInvalidRuntime;
  const std::int64_t lifetime =
      std::chrono::duration_cast<std::chrono::nanoseconds>(LifetimeFor(input.ExpiresIn)).count();

  // The id and token are drawn before any write, so a failing random source leaves the store
  // untouched.
  Result<std::string> id = idgen::GenerateID(8, *random_);
  if (id.err) return id.err;
  Result<std::string> token = idgen::GenerateToken(*random_);
  if (token.err) return token.err;

  CreateResult res;
  // Each field reads the clock separately. With a fixed clock, ExpiresAt is exactly CreatedAt plus
  // the lifetime, for example 3600·10^9 ns later for "1h".
  res.Script.ExpiresAt = model::Time{clock_().ns + lifetime};
  res.Script.CreatedAt = clock_();
  res.Script.ID = std::move(id.value);
  res.Script.Content = input.Content;
  res.Script.Runtime = input.Runtime;
  res.Script.AdminToken = TokenDigest(token.value);

  if (Error err = db_->insertScript(res.Script)) return err;

  // The clear token is handed out only after the insert has succeeded.
  res.AdminToken = std::move(token.value);
  res.RawURL.append(scheme).append("://").append(host).append("/raw/").append(res.Script.ID);
  res.Command.append("curl ").append(res.RawURL).append(" | ").append(input.Runtime);
  return res;
}

Result<model::Script> ScriptService::GetByID(std::string_view id) {
  Result<model::Script> found = db_->findLive(id, clock_());
  // Only the store's not-found error is mapped; every other error passes through unchanged.
  if (found.err == store::ErrRecordNotFound) return ErrNotFound;
  return found;
}

Error ScriptService::Delete(std::string_view id, std::string_view token) {
  Result<std::int64_t> removed = db_->deleteOwned(id, TokenDigest(token));
  if (removed.err) return removed.err;
  // Zero rows means either an unknown id or a wrong token; both give ErrNotFound.
  if (removed.value == 0) return ErrNotFound;
  return {};
}

Result<std::int64_t> ScriptService::CleanupExpired() { return db_->deleteExpired(clock_()); }

void sweepOnce(ScriptService& svc) {
  Result<std::int64_t> removed = svc.CleanupExpired();
  // A sweep that removed nothing writes no log line.
  if (removed.err) {
    log::Printf("cleanup error: {}", removed.err.text());
  } else if (removed.value > 0) {
    log::Printf("cleaned up {} expired scripts", removed.value);
  }
}

void cleanupLoop(ScriptService& svc, Sleeper sleep) {
  for (;;) {
    // The sleep comes before the sweep, so the first sweep runs an hour after the loop starts.
    sleep(std::chrono::hours(1));
    sweepOnce(svc);
  }
}

}  // namespace runbolt::service
