-- POST /api/scripts with the same body every time, each request from its own client address
-- (X-Forwarded-For, honoured when the server trusts 127.0.0.1), so the per-client limits never
-- apply. Arguments after "--": <first address as a 32-bit number> <file holding the JSON body>.
local threads = 0

function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

function init(args)
  base = tonumber(args[1] or "16777216") + tid * 4194304
  local f = assert(io.open(args[2], "rb"))
  body = f:read("*a")
  f:close()
  n = 0
end

function request()
  local a = base + n
  n = n + 1
  local xff = string.format("%d.%d.%d.%d", math.floor(a / 16777216) % 256,
    math.floor(a / 65536) % 256, math.floor(a / 256) % 256, a % 256)
  return wrk.format("POST", "/api/scripts",
    {["Content-Type"] = "application/json", ["X-Forwarded-For"] = xff}, body)
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "WRKRESULT requests=%d duration_us=%d non2xx=%d socket_errors=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, e.status, e.connect + e.read + e.write + e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
