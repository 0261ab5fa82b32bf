-- POST /api/report with a compact 200-byte report, the agent ID cycling over a pool:
--   [WRK_DELAY_MS=n] wrk -tT -s report.lua URL -- POOL T
-- Each of the T threads walks its own share of the pool, so every ID is reported in turn.
-- WRK_DELAY_MS makes each connection pause between requests (a paced load).
dofile(os.getenv("BENCH_DIR") .. "/result.lua")

local threads = 0
function setup(thread)
  thread:set("index", threads)
  threads = threads + 1
end

local body = '{"cpu_usage":42.5,"ram_usage":8123456789,"ram_total":17179869184,' ..
  '"disk_usage":123456789012,"disk_total":512110190592,' ..
  '"timestamp":"2026-01-02T03:04:05.123456789Z","hostname":"web-a001.rack-12.example"}'
local tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " ..
  #body .. "\r\n\r\n" .. body
local pool, step, counter = 1000, 1, 0

function init(args)
  pool = tonumber(args[1]) or 1000
  step = tonumber(args[2]) or 1
  counter = tonumber(index) or 0
end

function request()
  local id = counter % pool
  counter = counter + step
  return "POST /api/report?id=agent-" .. id .. tail
end

local pause = tonumber(os.getenv("WRK_DELAY_MS") or "0")
if pause > 0 then
  function delay() return pause end
end
