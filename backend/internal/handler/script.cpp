#include "handler/script.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/runtime.hpp"
#include "handler/busy.hpp"
#include "json/json.hpp"
#include "model/time.hpp"
#include "store/store.hpp"

namespace runbolt::handler {
namespace {

constexpr std::size_t kMaxContentChars = 16384;
constexpr std::array<std::string_view, 4> kExpiryChoices = {"1h", "24h", "7d", "30d"};

// A failure of the service that is not the caller's doing: 503 when the store was too busy to
// take the write in time (worth retrying), 500 for anything else.
void failure(router::Context& ctx, const Error& err) {
  if (err == store::ErrBusy) {
    ctx.setHeader("Retry-After", kRetryAfterSeconds);
    ctx.json(503, json::ErrorBody("service unavailable"));
    return;
  }
  ctx.json(500, json::ErrorBody("internal error"));
}

// Code points of valid UTF-8: every byte that is not a continuation byte starts one. The
// decoder has already replaced invalid sequences, so this is exact.
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void appendFailure(std::string& out, std::string_view field, std::string_view rule) {
  if (!out.empty()) out.push_back('\n');
  out.append("Key: 'createRequest.")
      .append(field)
      .append("' Error:Field validation for '")
      .append(field)
      .append("' failed on the '")
      .append(rule)
      .append("' tag");
}

// The rules of the create body, field after field; within a field the first failing rule
// only. Empty when all pass.
std::string validate(const std::string& content, const std::string& runtime,
                     const std::string& expiresIn) {
  std::string failures;
  if (content.empty()) {
    appendFailure(failures, "Content", "required");
  } else if (codePoints(content) > kMaxContentChars) {
    appendFailure(failures, "Content", "max");
  }
  if (runtime.empty()) appendFailure(failures, "Runtime", "required");
  if (expiresIn.empty()) {
    appendFailure(failures, "ExpiresIn", "required");
  } else {
    bool known = false;
    for (std::string_view c : kExpiryChoices) known = known || expiresIn == c;
    if (!known) appendFailure(failures, "ExpiresIn", "oneof");
  }
  return failures;
}

std::string invalidRuntimeText() {
  std::string text = "invalid runtime, supported: ";
  for (std::size_t i = 0; i < config::Runtimes.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(config::Runtimes[i].Name);
  }
  return text;
}

// Raw URLs point back at this server over plain HTTP only when it is addressed locally; any
// other host is assumed to sit behind a TLS-terminating proxy.
std::string_view schemeFor(std::string_view host) {
  return host.starts_with("localhost") || host.starts_with("127.0.0.1") ? "http" : "https";
}

}  // namespace

router::Handler CreateScript(service::ScriptService& svc) {
  return [&svc](router::Context& ctx) {
    std::string content, runtime, expiresIn;
    const json::StringField fields[] = {
        {"content", &content}, {"runtime", &runtime}, {"expires_in", &expiresIn}};
    if (Error err = json::DecodeStringFields(ctx.body(), "createRequest", fields)) {
      ctx.json(400, json::ErrorBody(err.text()));
      return;
    }
    if (std::string failures = validate(content, runtime, expiresIn); !failures.empty()) {
      ctx.json(400, json::ErrorBody(std::move(failures)));
      return;
    }

    service::CreateInput input{std::move(content), std::move(runtime), std::move(expiresIn)};
    Result<service::CreateResult> res = svc.Create(input, schemeFor(ctx.host()), ctx.host());
    if (res.err == service::ErrInvalidRuntime) {
      static const std::string text = invalidRuntimeText();
      ctx.json(400, json::ErrorBody(text));
      return;
    }
    if (res.err) {
      failure(ctx, res.err);
      return;
    }
    const service::CreateResult& r = res.value;
    ctx.json(201, json::Object{
                      {"admin_token", r.AdminToken},
                      {"command", r.Command},
                      {"expires_at", model::FormatRFC3339(r.Script.ExpiresAt)},
                      {"id", r.Script.ID},
                      {"runtime", r.Script.Runtime},
                      {"url", r.RawURL},
                  });
  };
}

router::Handler GetScript(service::ScriptService& svc) {
  return [&svc](router::Context& ctx) {
    Result<model::Script> found = svc.GetByID(ctx.param("id"));
    if (found.err == service::ErrNotFound) {
      ctx.json(404, json::ErrorBody("script not found or expired"));
      return;
    }
    if (found.err) {
      failure(ctx, found.err);
      return;
    }
    const model::Script& s = found.value;
    ctx.json(200, json::Object{
                      {"content", s.Content},
                      {"content_length", static_cast<std::int64_t>(s.Content.size())},
                      {"created_at", model::FormatRFC3339(s.CreatedAt)},
                      {"expired", false},
                      {"expires_at", model::FormatRFC3339(s.ExpiresAt)},
                      {"id", s.ID},
                      {"runtime", s.Runtime},
                  });
  };
}

router::Handler DeleteScript(service::ScriptService& svc) {
  return [&svc](router::Context& ctx) {
    const std::string& token = ctx.query("token");
    if (token.empty()) {
      ctx.json(400, json::ErrorBody("token query parameter is required"));
      return;
    }
    Error err = svc.Delete(ctx.param("id"), token);
    if (err == service::ErrNotFound) {
      ctx.json(404, json::ErrorBody("script not found or invalid token"));
      return;
    }
    if (err) {
      failure(ctx, err);
      return;
    }
    ctx.status(204);
  };
}

}  // namespace runbolt::handler
